#pragma once

#include "base/asio.hpp"
#include "standin/network.hpp"

#include <chrono>
#include <memory>

namespace quill::standin {

// Splices each visitor connection, raw bytes both ways, onto one held tunnel connection, waiting up to
// `patience` for one (closing the visitor when none comes). Accepts until the acceptor closes.
Task<> servePipe(std::shared_ptr<Network> network, asio::ip::tcp::acceptor& acceptor,
                 std::chrono::steady_clock::duration patience = std::chrono::seconds(10));

}  // namespace quill::standin
