#pragma once

#include "base/asio.hpp"
#include "http/handler.hpp"

#include <string>

namespace quill::standin {

// Serves a visitor's HTTP/1.1 connection, request after request (keep-alive), calling `handler` for each;
// returns when the connection is done with. The caller closes the socket.
Task<> serveHttp1(asio::ip::tcp::socket& socket, std::string remoteAddress, http::HandlerPtr handler);

}  // namespace quill::standin
