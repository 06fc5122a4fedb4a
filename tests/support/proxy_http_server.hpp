#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "http/headers.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quill::test {

// One request as a scriptable HTTP/1.1 test server received it, names and order as sent.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;
  http::Headers headers;
  std::vector<std::string> headerNames;  // exactly as spelled on the wire
  std::uint64_t bodyLength = 0;          // counted when the script reads the body
  std::string body;                      // kept up to `keepBody` bytes
  http::Headers trailers;
  int connection = 0;    // which connection it came on, counting from 1 in order of acceptance
  int onConnection = 0;  // which request it was on its connection, counting from 1
  std::chrono::steady_clock::time_point arrived;  // when its head was complete
};

class ServerExchange;
using ServerScript = std::function<Task<>(ServerExchange&)>;

// A local HTTP/1.1 server on 127.0.0.1 (port chosen by the system) whose answers a test scripts byte by byte.
// Each request on each connection runs the script; the connection stays open for the next request unless
// the script closes it.
class ProxyHttpServer {
 public:
  ProxyHttpServer(asio::any_io_executor executor, ServerScript script);
  ~ProxyHttpServer();

  std::uint16_t port() const noexcept { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request received so far, in order of arrival.
  const std::vector<std::shared_ptr<ReceivedRequest>>& requests() const noexcept { return state_->requests; }
  int connections() const noexcept { return state_->connections; }
  // Connections that the client closed while the server waited for their next request.
  int closedByClient() const noexcept { return state_->closedByClient; }
  void stop();

  // Shared with the accept loop and the connections, which may outlive the server object by a turn of the loop.
  struct State {
    explicit State(asio::any_io_executor executor) : acceptor(std::move(executor)) {}
    asio::ip::tcp::acceptor acceptor;
    std::vector<std::shared_ptr<ReceivedRequest>> requests;
    int connections = 0;
    int closedByClient = 0;
    bool stopped = false;
  };

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
};

// The script's handle on one request.
class ServerExchange {
 public:
  ServerExchange(asio::ip::tcp::socket& socket, std::string& buffered, ReceivedRequest& request)
      : socket_(socket), buffered_(buffered), request_(request) {}

  ReceivedRequest& request() noexcept { return request_; }

  // Reads the request body (Content-Length or chunked), keeping up to `keep` bytes of it; false on a broken
  // connection. `pace`, when set, is awaited before each piece is taken, to slow the reader down.
  Task<bool> readBody(std::size_t keep = 1 << 20, std::function<Task<>()> pace = {});
  // Writes bytes as they are; false once the peer is gone.
  Task<bool> send(std::string_view bytes);
  // Writes `length` bytes of a repeating pattern in pieces, without holding them all.
  Task<bool> sendPattern(std::uint64_t length, std::size_t piece = 64 * 1024);
  // Ends the connection after this exchange (or at once, with `now`).
  void close(bool now = false);
  bool closing() const noexcept { return closing_; }

 private:
  Task<bool> fill();
  Task<bool> readExactly(std::size_t count, std::size_t keep);
  Task<std::string> readLine();

  asio::ip::tcp::socket& socket_;
  std::string& buffered_;
  ReceivedRequest& request_;
  bool closing_ = false;
};

// The byte at `offset` of the pattern sendPattern writes.
inline std::uint8_t patternByte(std::uint64_t offset) { return static_cast<std::uint8_t>('a' + offset % 26); }
// The pattern from offset 0; whether `bytes` are the pattern from `offset` on.
std::string patternText(std::size_t length);
bool matchesPattern(std::uint64_t offset, ByteView bytes);

}  // namespace quill::test
