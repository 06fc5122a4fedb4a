/*
 * Prints the live and dropped lines from the count each atomic add itself yields, since a separate
 * load could already include another connection's change.
 */
#include "app/live_count.hpp"

#include "app/status_lines.hpp"
#include "base/log.hpp"

namespace quill::app {

void countServed(LiveCount& liveCount, std::string_view domain) {
  if (liveCount.fetch_add(1) + 1 == 1) printLine(liveLine(domain));
}

void countEnded(LiveCount& liveCount, const CancelContext& cycle) {
  if (liveCount.fetch_add(-1) - 1 == 0 && !cycle.cancelled()) printLine(droppedLine());
}

}  // namespace quill::app
