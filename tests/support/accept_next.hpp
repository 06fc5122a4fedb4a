#pragma once

#include "base/asio.hpp"

#include <optional>

namespace quill::test {

// The next connection on `acceptor`, or nothing once it is closed. Any other failure is waited out in short
// pauses, as a server's accept loop must: out of descriptors, Linux fails every accept at once, even with no
// connection waiting, so retrying at once would spin and giving up would leave the port dead.
Task<std::optional<asio::ip::tcp::socket>> acceptNext(asio::ip::tcp::acceptor& acceptor);

}  // namespace quill::test
