#pragma once

#include "app/cycle.hpp"
#include "base/asio.hpp"
#include "zone/zone.hpp"

#include <memory>
#include <string_view>

namespace quill::app {

// Whether `fresh` ends a cycle that started with `start`: the domain's tunnel is no longer `keyText` (a
// missing entry counts as empty), or the gateways or the gateway keys differ in any way, order included.
// `Hosted` and other domains' entries do not count.
bool listChanged(const zone::Zone& start, const zone::Zone& fresh, std::string_view domain,
                 std::string_view keyText);

// Fetches the list every listInterval (the first check one interval after the start, each later one an
// interval after the previous check ended) and cancels the cycle once it changed. Fetch errors are ignored.
Task<> watchList(std::shared_ptr<const Cycle> cycle);

}  // namespace quill::app
