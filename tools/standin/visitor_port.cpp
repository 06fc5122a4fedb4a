#include "standin/visitor_port.hpp"

#include "base/spawn.hpp"
#include "base/tcp_byte_stream.hpp"
#include "http2/server.hpp"
#include "standin/forwarding_handler.hpp"
#include "standin/http1_visitor.hpp"

#include <array>
#include <chrono>
#include <set>

namespace quill::standin {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A visitor that has sent part of the HTTP/2 preface is given this long for the rest.
constexpr auto kPrefacePatience = 10s;
constexpr auto kPeekAgain = 5ms;

enum class VisitorProtocol { http2, http1, gone };

// Looks at the first bytes without taking them, so the server chosen reads the connection from its start.
Task<VisitorProtocol> sniffProtocol(tcp::socket& socket) {
  const auto deadline = std::chrono::steady_clock::now() + kPrefacePatience;
  std::array<char, kClientPreface.size()> peeked{};
  for (;;) {
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, useTask);
    if (waitError) co_return VisitorProtocol::gone;
    boost::system::error_code error;
    std::size_t n = socket.receive(asio::buffer(peeked), tcp::socket::message_peek, error);
    if (error || n == 0) co_return VisitorProtocol::gone;
    if (std::string_view(peeked.data(), n) != kClientPreface.substr(0, n)) co_return VisitorProtocol::http1;
    if (n == kClientPreface.size()) co_return VisitorProtocol::http2;
    if (std::chrono::steady_clock::now() >= deadline) co_return VisitorProtocol::gone;
    // The socket stays readable with the bytes already seen: wait a little rather than spin.
    asio::steady_timer pause(socket.get_executor(), kPeekAgain);
    co_await pause.async_wait(useTask);
  }
}

using OpenConnections = std::set<std::shared_ptr<TcpByteStream>>;

Task<> serveVisitor(tcp::socket socket, http::HandlerPtr handler, std::shared_ptr<OpenConnections> open) {
  auto stream = std::make_shared<TcpByteStream>(std::move(socket));
  open->insert(stream);
  // Named before it is tested: g++ 12 miscompiles co_await inside conditions.
  const auto protocol = co_await sniffProtocol(stream->socket());
  switch (protocol) {
    case VisitorProtocol::http2:
      co_await http2::serve(*stream, handler);
      break;
    case VisitorProtocol::http1:
      co_await serveHttp1(stream->socket(), stream->remoteAddress(), handler);
      break;
    case VisitorProtocol::gone:
      break;
  }
  stream->close();
  open->erase(stream);
}

}  // namespace

Task<> serveVisitors(tcp::acceptor& acceptor, RouteFinder findRoute) {
  auto handler = std::make_shared<ForwardingHandler>(std::move(findRoute));
  auto open = std::make_shared<OpenConnections>();
  auto executor = acceptor.get_executor();
  while (acceptor.is_open()) {
    auto [error, socket] = co_await acceptor.async_accept(useTask);
    if (error) {
      if (!acceptor.is_open()) break;
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      asio::steady_timer pause(executor, 10ms);
      co_await pause.async_wait(useTask);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    spawnLogged(executor, serveVisitor(std::move(socket), handler, open), "visitor connection");
  }
  // Visitors still connected are cut off with the port.
  for (const auto& stream : OpenConnections(*open)) stream->close();
}

}  // namespace quill::standin
