#pragma once

#include "base/asio.hpp"
#include "base/byte_stream.hpp"
#include "http/handler.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace quill::test {

// The program's HTTP/2 server (prior knowledge, no TLS) on a loopback port, in front of a handler: what a
// gateway's requests reach, for tests with real HTTP/2 clients.
class ProxyFront {
 public:
  ProxyFront(asio::any_io_executor executor, http::HandlerPtr handler);
  ~ProxyFront();

  std::uint16_t port() const noexcept { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const noexcept { return state_->connections; }
  // Stops accepting and closes every connection.
  void stop();

  struct State {
    http::HandlerPtr handler;
    std::set<ByteStream*> live;
    int connections = 0;
  };

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace quill::test
