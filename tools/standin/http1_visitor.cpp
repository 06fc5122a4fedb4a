#include "standin/http1_visitor.hpp"

#include "base/log.hpp"
#include "standin/http1_exchange.hpp"

#include <boost/beast/http/read.hpp>

#include <chrono>
#include <exception>

namespace quill::standin {
namespace beast = boost::beast;
namespace {

using namespace std::chrono_literals;

// As much header as the program's own server takes.
constexpr std::uint32_t kHeaderLimit = 1048896;
// After the last answer, how long the visitor's unread bytes are taken in before the connection closes, so that
// closing with them unread does not reset the connection under an answer still on its way.
constexpr auto kLinger = 1s;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\nbad request\n";

// A request the parser rejected, as opposed to a connection that closed or broke.
bool isMalformed(const boost::system::error_code& error) {
  const auto& parsing = beast::http::make_error_code(beast::http::error::end_of_stream).category();
  return error.category() == parsing && error != beast::http::error::end_of_stream &&
         error != beast::http::error::partial_message;
}

Task<> discardUntilEnd(asio::ip::tcp::socket& socket) {
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), useTask);
    if (error) co_return;
  }
}

Task<> linger(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), kLinger);
  co_await (discardUntilEnd(socket) || timer.async_wait(useTask));
}

// A request nobody can serve: answered 400, and the connection closes, as nothing after it can be trusted.
Task<> refuse(asio::ip::tcp::socket& socket) {
  co_await asio::async_write(socket, asio::buffer(kBadRequest), useTask);
  co_await linger(socket);
}

}  // namespace

Task<> serveHttp1(asio::ip::tcp::socket& socket, std::string remoteAddress, http::HandlerPtr handler) {
  beast::flat_buffer buffer;
  for (;;) {
    Http1Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [error, n] = co_await beast::http::async_read_header(socket, buffer, parser, useTask);
    if (error) {
      if (isMalformed(error)) co_await refuse(socket);
      co_return;
    }
    auto exchange = Http1Exchange::create(socket, buffer, parser, remoteAddress);
    if (!exchange) {
      co_await refuse(socket);
      co_return;
    }
    try {
      co_await handler->serve(**exchange, **exchange);
    } catch (const std::exception& failure) {
      logLine("standin: visitor request failed: " + std::string(failure.what()));
      (*exchange)->abort();
    }
    co_await (*exchange)->finish();
    if (!(*exchange)->reusable()) break;
  }
  co_await linger(socket);
}

}  // namespace quill::standin
