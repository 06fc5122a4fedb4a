#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quill::standin {

// 127.0.0.(index+1): where gateway `index` listens.
std::string gatewayAddress(int index);

// A listening socket at `address`:`port` (0: a port the system picks).
Result<asio::ip::tcp::acceptor> listenOn(asio::any_io_executor executor, const std::string& address,
                                         std::uint16_t port);

// One listening socket per address, all on the same port: `port`, or when 0 one that the system gave the
// first address and that is free on the others too.
Result<std::vector<asio::ip::tcp::acceptor>> listenOnAll(asio::any_io_executor executor,
                                                         const std::vector<std::string>& addresses,
                                                         std::uint16_t port);

// Hands each accepted connection to `onAccepted` until the acceptor is closed.
Task<> acceptEach(asio::ip::tcp::acceptor& acceptor, std::function<void(asio::ip::tcp::socket)> onAccepted);

}  // namespace quill::standin
