#pragma once

#include "base/asio.hpp"
#include "tunnel_session.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quill::standin {

// Where a visitor's request goes: a live tunnel connection of `domain`, or none (the visitor gets a 502).
struct Route {
  std::shared_ptr<TunnelSession> session;
  std::string domain;
};

// Given the request's host (port removed, lower case, a trailing ".localhost" removed).
using RouteFinder = std::function<Route(std::string_view host)>;

// Accepts visitors until the acceptor closes: HTTP/2 with prior knowledge or HTTP/1.1, told apart by the
// first bytes, each request forwarded over the route `findRoute` picks.
Task<> serveVisitors(asio::ip::tcp::acceptor& acceptor, RouteFinder findRoute);

}  // namespace quill::standin
