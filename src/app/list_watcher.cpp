#include "app/list_watcher.hpp"

namespace quill::app {

bool listChanged(const zone::Zone& start, const zone::Zone& fresh, std::string_view domain,
                 std::string_view keyText) {
  const auto entry = fresh.Names.find(std::string(domain));
  const std::string_view tunnel = entry == fresh.Names.end() ? std::string_view() : entry->second.Tunnel;
  if (tunnel != keyText) return true;
  return fresh.Gateways != start.Gateways || fresh.QWIN != start.QWIN;
}

Task<> watchList(std::shared_ptr<const Cycle> cycle) {
  const CycleDeps& deps = cycle->deps;
  monitor::Events* const events = deps.events;
  for (;;) {
    co_await deps.pause(cycle->context, deps.timings.listInterval);
    if (cycle->context->cancelled()) co_return;
    if (events) events->listFetching();
    auto fresh = co_await deps.fetchZone(cycle->settingsFolder);
    if (events) {
      events->listFetched(fresh);
      events->nextListCheck(deps.timings.listInterval);
    }
    if (!fresh) continue;
    if (listChanged(cycle->zone, *fresh, cycle->domain, cycle->keyText)) {
      cycle->context->cancel();
      co_return;
    }
  }
}

}  // namespace quill::app
