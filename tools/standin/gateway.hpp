#pragma once

#include "base/asio.hpp"
#include "standin/network.hpp"

#include <memory>

namespace quill::standin {

// Gateway `index` of `network`: accepts until the acceptor closes. Each connection gets the gateway's fault
// and, once admitted, its serve mode as they are when it arrives and when it is admitted.
Task<> serveGateway(std::shared_ptr<Network> network, int index, asio::ip::tcp::acceptor& acceptor);

}  // namespace quill::standin
