// Raw bytes at the visitor port: the protocol told from the first bytes even when they come in pieces, and
// requests that cannot be served.
#include "visitor_chain.hpp"

#include <gtest/gtest.h>

namespace quill::test {
namespace {

using asio::ip::tcp;

Task<std::string> readAll(tcp::socket& socket) {
  std::string text;
  std::array<char, 4096> piece;
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(piece), useTask);
    if (error) co_return text;
    text.append(piece.data(), n);
  }
}

// Endpoints are named before they are awaited on: g++ 12 destroys a braced temporary in a co_await twice.
TEST(VisitorBytes, AnHttp2PrefaceInPiecesIsStillHttp2) {
  VisitorChain chain;
  chain.run([&]() -> Task<> {
    tcp::socket visitor(chain.io);
    const tcp::endpoint port(asio::ip::address_v4::loopback(), chain.visitorPort());
    co_await visitor.async_connect(port, useTask);
    co_await asio::async_write(visitor, asio::buffer(std::string_view("PRI * HTTP/2.0\r\n")), useTask);
    co_await sleepFor(30ms);
    co_await asio::async_write(visitor, asio::buffer(std::string_view("\r\nSM\r\n\r\n")), useTask);
    std::array<std::uint8_t, 9> frameHeader{};
    auto [error, n] = co_await asio::async_read(visitor, asio::buffer(frameHeader), useTask);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(frameHeader[3], 0x4) << "the server's first frame is not its SETTINGS";
  }());
}

TEST(VisitorBytes, RequestsThatCannotBeServedAreBadRequests) {
  const char* requests[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: site.qil\r\n\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    VisitorChain chain;
    std::string answer = chain.run([&]() -> Task<std::string> {
      tcp::socket visitor(chain.io);
      const tcp::endpoint port(asio::ip::address_v4::loopback(), chain.visitorPort());
    co_await visitor.async_connect(port, useTask);
      co_await asio::async_write(visitor, asio::buffer(std::string_view(request)), useTask);
      co_return co_await readAll(visitor);
    }());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
}

}  // namespace
}  // namespace quill::test
