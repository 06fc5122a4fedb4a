#pragma once

#include "base/cancel_context.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quill::app {

// The tunnel connections being served, over the whole run. Changed only by atomic add: the value the add
// returns alone decides which status line a crossing between 0 and 1 prints, whatever the interleaving.
using LiveCount = std::atomic<std::int32_t>;

// Counts one admitted connection; the first one live prints the live line for `domain`.
void countServed(LiveCount& liveCount, std::string_view domain);
// Counts one connection whose serving ended; the last one prints the dropped line unless `cycle` is cancelled.
void countEnded(LiveCount& liveCount, const CancelContext& cycle);

}  // namespace quill::app
