// The tunnel session's own duties: flow control that holds each side back to the pace of the other, PINGs
// answered or not as told, and what visitors get once the tunnel connection is gone.
#include "visitor_chain.hpp"

#include "base/spawn.hpp"
#include "base/tcp_byte_stream.hpp"
#include "http2/server.hpp"

#include <gtest/gtest.h>

namespace quill::test {
namespace {

using asio::ip::tcp;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Returns once `value` has not moved for a while: whatever is filling it has been held back.
Task<> waitUntilSteady(const std::uint64_t& value) {
  std::uint64_t last = value;
  // Ten equal polls in a row, about 200 ms of quiet, count as steady. The cap of 500 polls ends
  // the wait after some ten seconds if the value keeps moving.
  for (int steady = 0, polls = 0; steady < 10 && polls < 500; ++polls) {
    co_await sleepFor(20ms);
    // A single change starts the count again, so a brief pause in the flow isn't taken for a stop.
    steady = value == last ? steady + 1 : 0;
    last = value;
  }
}

// A visitor's raw socket with small kernel buffers, so that what the chain holds shows in the counts.
Task<tcp::socket> connectVisitor(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  // Set between open and connect, because TCP settles its window scaling during the handshake.
  socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  socket.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  // Named, not braced inside the co_await: g++ 12 destroys such temporaries twice.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  co_await socket.async_connect(endpoint, useTask);
  co_return socket;
}

// Reads until `done` says the text so far is complete, or the connection ends.
template <class Done>
Task<std::string> readUntil(tcp::socket& socket, Done done) {
  // The result can run past what `done` looks for, since a read takes whatever has arrived. It can
  // also be incomplete when the connection ended early, so callers check its content.
  std::string text;
  std::array<char, 64 * 1024> piece;
  while (!done(text)) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(piece), useTask);
    if (error) break;
    text.append(piece.data(), n);
  }
  co_return text;
}

TEST(TunnelSessionFlowControl, AVisitorWhoReadsNothingHoldsTheProgramBack) {
  VisitorChain chain;
  constexpr std::uint64_t kSize = 64 * kMiB;
  chain.run([&]() -> Task<> {
    auto visitor = co_await connectVisitor(chain.visitorPort());
    const std::string request = "GET /large?bytes=" + std::to_string(kSize) + " HTTP/1.1\r\nHost: site.qil\r\n\r\n";
    co_await asio::async_write(visitor, asio::buffer(request), useTask);
    // The visitor has sent its request and reads nothing, so the site's count can grow only by
    // what the buffers along the way take in.
    co_await waitUntilSteady(chain.site->produced);
    EXPECT_LT(chain.site->produced, 16 * kMiB) << "the answer piled up somewhere on its way";

    std::uint64_t bodyBytes = 0;
    auto headRead = [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; };
    std::string head = co_await readUntil(visitor, headRead);
    // The last read of the head may already carry body bytes, which have to be counted. With a
    // head of 100 bytes and 65536 bytes read, 65436 belong to the body.
    bodyBytes = head.size() - (head.find("\r\n\r\n") + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 200);
    std::array<char, 64 * 1024> piece;
    while (bodyBytes < kSize) {
      auto [error, n] = co_await visitor.async_read_some(asio::buffer(piece), useTask);
      if (error) break;
      bodyBytes += n;
    }
    // Once the visitor reads again the stalled answer must flow on to its end, with no byte lost
    // or added.
    EXPECT_EQ(bodyBytes, kSize);
  }());
}

TEST(TunnelSessionFlowControl, AProgramThatReadsNothingHoldsTheVisitorBack) {
  VisitorChain chain;
  constexpr std::uint64_t kSize = 32 * kMiB;
  chain.run([&]() -> Task<> {
    auto visitor = co_await connectVisitor(chain.visitorPort());
    const std::string head =
        "POST /hold-upload HTTP/1.1\r\nHost: site.qil\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
    co_await asio::async_write(visitor, asio::buffer(head), useTask);
    std::uint64_t sent = 0;
    // Set after a failed write as well as after a full upload, so the wait at the end finishes
    // either way. That wait is needed because the sending coroutine uses this flag, the socket and
    // the lambda itself, which are locals of this block.
    bool sendingEnded = false;
    auto send = [&]() -> Task<> {
      const std::string piece(64 * 1024, 'u');
      while (sent < kSize) {
        auto [error, n] = co_await asio::async_write(visitor, asio::buffer(piece), useTask);
        if (error) break;
        // Counts whole pieces of 64 KiB, 512 of them for the full upload, because `async_write`
        // completes when the entire piece has been taken.
        sent += n;
      }
      sendingEnded = true;
    };
    // Runs beside this coroutine, since the upload is meant to get stuck while the count is being
    // watched.
    spawnLogged(co_await asio::this_coro::executor, send(), "test upload");
    co_await waitUntilSteady(sent);
    EXPECT_LT(sent, 16 * kMiB) << "the upload piled up somewhere on its way";

    // From here the site reads the upload it had left waiting, which lets the stuck writes go on.
    chain.site->uploadReleased = true;
    // The end of the answer is recognised by the closing chunk, as an HTTP/1.1 connection may stay
    // open after it.
    auto lastChunkRead = [](const std::string& text) { return text.ends_with("0\r\n\r\n"); };
    std::string answer = co_await readUntil(visitor, lastChunkRead);
    // The site answers with the number of bytes it received, here 33554432.
    EXPECT_NE(answer.find(std::to_string(kSize)), std::string::npos) << answer;
    while (!sendingEnded) co_await sleepFor(5ms);
    EXPECT_EQ(sent, kSize);
  }());
}

TEST(TunnelSessionEnd, VisitorsOfAnEndedSessionGetABadGateway) {
  VisitorChain chain;
  chain.session().close();
  // Waits until the session has really ended, so that the request below can't meet one that is
  // still closing.
  chain.run(chain.session().ended());
  EXPECT_FALSE(chain.session().alive());
  auto result = chain.command("curl -sS -i --http1.1 -H 'Host: site.qil' '" + chain.url("/fields") + "'");
  EXPECT_NE(result.output.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("no live tunnel for site.qil\n"), std::string::npos) << result.output;
}

TEST(TunnelSessionEnd, TheProgramGoingAwayCutsTheAnswerOff) {
  VisitorChain chain;
  // Waits for 4 MiB so that the answer is well under way. The 200 has then been sent and can't be
  // turned into a 502, which leaves cutting the connection as the way to show the failure.
  auto cutOff = [](VisitorChain& chain) -> Task<> {
    while (chain.site->produced < 4 * kMiB) co_await sleepFor(5ms);
    chain.program().stop();
  };
  // Started before the download, as it has to watch the site's count while curl is running.
  spawnLogged(chain.io, cutOff(chain), "cutting the tunnel");
  auto download = chain.command("curl -sS --http1.1 -o /dev/null -H 'Host: site.qil' '" +
                                chain.url("/large?bytes=" + std::to_string(1024 * kMiB)) + "'");
  // A non-zero exit status means curl noticed that the answer was incomplete.
  EXPECT_NE(download.status, 0) << "a cut answer looked whole to the visitor";
  chain.run(chain.session().ended());
}

// The program's own server with a short read-idle period, so that it sends PINGs within the test.
class PingingProgram {
 public:
  explicit PingingProgram(asio::io_context& io) : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
    spawnLogged(io, serveOne(), "pinging program");
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool served() const { return served_; }
  // `stream_` is null until a connection has been accepted, so stopping earlier does nothing.
  void stop() {
    if (stream_) stream_->close();
  }

 private:
  Task<> serveOne() {
    auto [error, socket] = co_await acceptor_.async_accept(useTask);
    if (error) co_return;
    stream_ = std::make_shared<TcpByteStream>(std::move(socket));
    http2::ServerLimits limits;
    // After 30 ms without incoming data the server sends a PING, and it gives up when no
    // acknowledgement comes within 150 ms.
    limits.readIdle = 30ms;
    limits.pingTimeout = 150ms;
    co_await http2::serve(*stream_, makeSite(std::make_shared<SiteRecord>()), limits);
    served_ = true;
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<TcpByteStream> stream_;
  // Turns true when `http2::serve` returns, so it tells that the server is done with its
  // connection, not that a request was answered.
  bool served_ = false;
};

TEST(TunnelSessionPings, AcknowledgedUnlessTheGatewayIsToldNotTo) {
  for (bool acknowledge : {true, false}) {
    SCOPED_TRACE(acknowledge ? "acknowledging" : "not acknowledging");
    asio::io_context io;
    PingingProgram program(io);
    tcp::socket socket(io);
    // This blocking connect works before the event loop runs, because the acceptor is already
    // listening and the system completes the connection from its backlog.
    socket.connect({asio::ip::address_v4::loopback(), program.port()});
    auto session = standin::TunnelSession::start(io.get_executor(), std::make_shared<TcpByteStream>(std::move(socket)),
                                                 {.acknowledgePings = acknowledge});
    // Many read-idle periods, and more than one PING time-out.
    runTask(io, [&]() -> Task<> { co_await (session->ended() || sleepFor(600ms)); }());
    // With acknowledgements the 600 ms pass and both sides are still up. Without them the server
    // gives up after roughly 30 + 150 = 180 ms, which ends the session and lets `serve` return.
    EXPECT_EQ(session->alive(), acknowledge);
    EXPECT_EQ(program.served(), !acknowledge);
    session->close();
    program.stop();
    // Gives the coroutines on both sides a moment to notice the closed streams and finish before
    // the objects they use are destroyed.
    io.run_for(20ms);
  }
}

}  // namespace
}  // namespace quill::test
