#pragma once

#include "base/asio.hpp"
#include "base/tcp_byte_stream.hpp"
#include "http/handler.hpp"
#include "http2/server.hpp"

#include <cstdio>
#include <functional>
#include <set>
#include <string>

namespace quill::test {

using namespace std::chrono_literals;

// A handler made of a function, for tests.
class FunctionHandler final : public http::Handler {
 public:
  using Function = std::function<Task<>(http::ResponseWriter&, http::Request&)>;
  explicit FunctionHandler(Function function) : function_(std::move(function)) {}
  Task<> serve(http::ResponseWriter& response, http::Request& request) override {
    return function_(response, request);
  }

 private:
  Function function_;
};

inline http::HandlerPtr makeHandler(FunctionHandler::Function function) {
  return std::make_shared<FunctionHandler>(std::move(function));
}

// Short limits so that time-outs strike within a test.
inline http2::ServerLimits fastLimits() { return {200ms, 200ms, 60s, 60s}; }

// The HTTP/2 server on a loopback port of a test's io_context: every accepted connection is served.
class ServerFixture {
 public:
  ServerFixture(http::HandlerPtr handler, http2::ServerLimits limits = http2::ServerLimits());

  std::uint16_t port() const { return port_; }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // How many connections' serve() have returned.
  int served() const { return served_; }

  // Runs `test` on the io_context; when it ends the server stops accepting and closes what is still open.
  // False if the test did not finish in time.
  bool run(std::function<Task<>()> test, std::chrono::seconds limit = 20s);

 private:
  Task<> acceptLoop();

  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_;
  http::HandlerPtr handler_;
  http2::ServerLimits limits_;
  std::uint16_t port_ = 0;
  int served_ = 0;
  std::set<ByteStream*> live_;  // closed when the test ends, so that every serve() returns
};

// Everything written to standard error (fd 2) while it lives; the log goes there.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;

 private:
  std::FILE* file_;
  int saved_;
};

// A frame read off a raw socket.
struct RawFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t streamId = 0;
  std::string payload;
};
Task<std::optional<RawFrame>> readRawFrame(asio::ip::tcp::socket& socket);
std::string rawFrame(std::uint8_t type, std::uint8_t flags, std::int32_t streamId, std::string_view payload);

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace quill::test
