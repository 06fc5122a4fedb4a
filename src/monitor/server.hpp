#pragma once

#include "base/asio.hpp"

#include <boost/beast/http.hpp>

#include <cstddef>
#include <string>

namespace quill::monitor {

class Monitor;

// The monitor's HTTP/1.1 server on its loopback address. Every answer refuses a Host that is not the
// monitor's own (a page elsewhere reaching it by DNS rebinding), carries a Content-Security-Policy that allows
// only the page's own resources and no CORS field; a replay is a POST carrying the page's token.
class Server {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  Server(Monitor& monitor, asio::ip::tcp::acceptor acceptor);

  std::uint16_t port() const;
  void start();

  // One request's answer; what the session writes.
  Task<Response> answer(const Request& request);

 private:
  Task<Response> route(const Request& request);
  Task<> acceptLoop();
  Task<> session(asio::ip::tcp::socket socket);

  Monitor& monitor_;
  asio::ip::tcp::acceptor acceptor_;
  std::size_t sessions_ = 0;
};

}  // namespace quill::monitor
