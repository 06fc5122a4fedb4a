#pragma once

#include "app/cycle.hpp"
#include "base/asio.hpp"

#include <memory>
#include <string>

namespace quill::app {

// One connection slot to `gateway`: connect (retrying with back-off), serve HTTP/2 on the admitted
// connection until it ends, pause, and start over. Ends once the cycle is cancelled, or after a refusal,
// which cancels the whole cycle.
// `slot` numbers it among the cycle's loops for the monitor's events.
Task<> keep(std::shared_ptr<const Cycle> cycle, std::string gateway, std::size_t slot = 0);

}  // namespace quill::app
