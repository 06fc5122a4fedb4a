#pragma once

#include "base/asio.hpp"
#include "standin/network.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace quill::standin {

// Plain HTTP/1.1 on the list port: GET /v1/zone answers with the signed list as the list mode says, and
// /control/... carries out the control API. Accepts until the acceptor closes.
Task<> serveList(std::shared_ptr<Network> network, asio::ip::tcp::acceptor& acceptor);

// The same over HTTPS, with the certificate that `tls` holds.
Task<> serveListOverTls(std::shared_ptr<Network> network, asio::ip::tcp::acceptor& acceptor,
                        std::shared_ptr<asio::ssl::context> tls);

}  // namespace quill::standin
