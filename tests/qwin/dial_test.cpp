/*
 * Checks how a gateway address is formed and how dialQWIN connects, sends its preamble, judges the
 * reply and hands over a working record layer. Where a test plays the gateway, a second coroutine
 * does so on the same executor and is joined to the dial with &&, because each end waits for the
 * other. That coroutine drops its socket when it ends, which the program sees as a close, unless
 * it returns the socket to its caller. Results that need an ASSERT are carried out of the
 * coroutine first.
 */
#include "qwin/errors.hpp"
#include "qwin/records.hpp"
#include "support/qwin_loopback.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quill::qwin {
namespace {

using namespace quill::testing;
using tcp = asio::ip::tcp;

TEST(GatewayAddress, Forming) {
  struct Case {
    std::string_view gateway;
    std::string_view port;
    std::string_view address;
  };
  const Case cases[] = {
      {"192.0.2.10", "443", "192.0.2.10:443"},
      {"192.0.2.10", "8443", "192.0.2.10:8443"},
      {"gw.example", "443", "gw.example:443"},
      {"2001:db8::1", "443", "[2001:db8::1]:443"},
      {"[2001:db8::1]", "443", "[[2001:db8::1]]:443"},
      {"192.0.2.10:80", "443", "[192.0.2.10:80]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    EXPECT_EQ(gatewayAddress(c.gateway, c.port), c.address);
  }
}

TEST(DialQWIN, EmptyPortVariableMeansTheDefaultPort) {
  // The connect error's text carries the address that was tried, which is how the test learns the
  // port; the dial therefore has to fail.
  QwinScopedEnv port("QIL_TUNNEL_PORT", "");
  auto dialed = runQwinTask([]() -> Task<Result<std::unique_ptr<Records>>> {
    co_return co_await dialQWIN(co_await asio::this_coro::executor, "127.0.0.1", qwinGatewayKey().publicKey,
                                Limits{.connect = 500ms});
  }());
  ASSERT_FALSE(dialed);  // nothing listens on 443 here
  EXPECT_NE(dialed.error().message().find("127.0.0.1:443"), std::string::npos) << dialed.error().message();
}

TEST(DialQWIN, AGatewayStringWithBracketsOrPortFailsToConnect) {
  auto outcomes = runQwinTask([]() -> Task<std::vector<Result<std::unique_ptr<Records>>>> {
    auto executor = co_await asio::this_coro::executor;
    QwinListener listener(executor);  // a listener on the port, so only the address can fail
    std::vector<Result<std::unique_ptr<Records>>> outcomes;
    // As the address table above shows, strings with colons are wrapped again, and a form such as
    // [[::1]]:443 names no host.
    for (const char* gateway : {"[::1]", "[::1]:443", "[2001:db8::1]"}) {
      outcomes.push_back(co_await dialQWIN(executor, gateway, qwinGatewayKey().publicKey, Limits{.connect = 500ms}));
    }
    co_return outcomes;
  }());
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome);
}

TEST(DialQWIN, ReachesAnIPv6Gateway) {
  auto linked = runQwinTask([]() -> Task<bool> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code error;
    // Each step runs only while error is clear, so a machine without IPv6 ends at the co_return
    // false and the test is skipped, not failed. Port 0 lets the system pick a free port.
    acceptor.open(tcp::v6(), error);
    if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) co_return false;
    // The port is known only after the bind, so the variable is set here, and it has to stay set
    // until the dial has run.
    QwinScopedEnv port("QIL_TUNNEL_PORT", std::to_string(acceptor.local_endpoint().port()).c_str());
    // Kept in a named variable because the coroutine reaches its captures through the lambda
    // object, which must live until the co_await below is done.
    auto gatewaySide = [&]() -> Task<bool> {
      auto [acceptError, socket] = co_await acceptor.async_accept(useTask);
      co_return !acceptError;
    };
    auto [program, accepted] =
        co_await (dialQWIN(executor, "::1", qwinGatewayKey().publicKey, Limits{.handshake = 100ms}) && gatewaySide());
    // The accepted socket is dropped without an answer: reaching it is what counts here.
    EXPECT_FALSE(program);
    co_return accepted;
  }());
  if (!linked) GTEST_SKIP() << "no IPv6 loopback here";
}

TEST(DialQWIN, PreambleIsSixtyThreeBytesInOneWrite) {
  auto preambles = runQwinTask([]() -> Task<std::vector<Bytes>> {
    auto executor = co_await asio::this_coro::executor;
    QwinListener listener(executor);
    std::vector<Bytes> preambles;
    // Two dials to the same key, so that the fixed part of the preamble can be told from the fresh
    // one.
    for (int i = 0; i < 2; ++i) {
      auto gatewaySide = [&]() -> Task<Bytes> {
        auto socket = co_await listener.accept();
        // Everything the program sends before it waits for the reply.
        Bytes wire = co_await qwinDrain(socket);
        co_return wire;  // the socket closes here, right after the preamble was read
      };
      auto [dialed, wire] =
          co_await (dialQWIN(executor, "127.0.0.1", qwinGatewayKey().publicKey) && gatewaySide());
      EXPECT_FALSE(dialed);
      if (!dialed) {
        EXPECT_EQ(dialed.error().message(), kGatewayClosed);
      }
      preambles.push_back(std::move(wire));
    }
    co_return preambles;
  }());
  ASSERT_EQ(preambles.size(), 2u);
  // The key ID fills bytes 5 to 12. The two bytes behind it are a big-endian length, 0x0030, for
  // the 48 bytes that follow: 5 + 8 + 2 + 48 = 63.
  const auto id = noise::keyID(qwinGatewayKey().publicKey);
  for (const auto& preamble : preambles) {
    ASSERT_EQ(preamble.size(), kPreambleSize);
    EXPECT_EQ(asText(ByteView(preamble).first(5)), std::string_view("QWIN\x01", 5));
    EXPECT_TRUE(std::equal(id.begin(), id.end(), preamble.begin() + 5));
    EXPECT_EQ(preamble[13], 0x00);
    EXPECT_EQ(preamble[14], 0x30);
  }
  // These 15 bytes are the same for each dial to this key; the 32 behind them are not.
  EXPECT_TRUE(std::equal(preambles[0].begin(), preambles[0].begin() + 15, preambles[1].begin()));
  // A new ephemeral key every time.
  EXPECT_FALSE(std::equal(preambles[0].begin() + 15, preambles[0].begin() + 47, preambles[1].begin() + 15));
}

// How a stand-in gateway misbehaves after reading the preamble: the bytes it sends, then it closes or stays.
struct BadReply {
  const char* what;
  // Called once per connection, since a nearly correct reply has to start from the one made for
  // that dial's preamble.
  std::function<Bytes(const noise::Response&)> bytes;
  // When false, the gateway keeps its socket open and waits for the program to close first.
  bool thenClose;
  std::string_view error;  // empty: any message
  ErrorKind kind;
};

// Works on a copy, so the caller's bytes stay as they were; the position must lie inside them.
Bytes flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

// The count must not exceed the size, or the range runs past the end.
Bytes firstBytes(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

// True when the peer closes its end (end of stream or reset) within a second, having sent nothing more.
Task<bool> peerCloses(tcp::socket& socket) {
  std::array<std::uint8_t, 64> chunk;
  asio::steady_timer timer(socket.get_executor(), 1s);
  // Whichever finishes first cancels the other. The error comes back in a tuple and is not thrown,
  // so a read that ends in an error also counts as finished and gives index 0.
  auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), useTask) || timer.async_wait(useTask));
  if (outcome.index() == 1) co_return false;
  auto [error, count] = std::get<0>(outcome);
  co_return error && count == 0;
}

TEST(DialQWIN, FaultyRepliesFailAndLeaveNothingOpen) {
  // Until both length bytes are in, running out of time is reported as a closed gateway; once the
  // length is known, as in the last case with its 20 bytes, it is a timeout. A whole reply has 48
  // bytes, so 47 are refused for their length alone. Byte 40 lies in the 16-byte tag behind the
  // 32-byte key.
  const BadReply cases[] = {
      {"closes after the preamble", [](auto&) { return Bytes{}; }, true, kGatewayClosed, ErrorKind::closed},
      {"silent", [](auto&) { return Bytes{}; }, false, kGatewayClosed, ErrorKind::closed},
      {"one length byte, then silent", [](auto&) { return Bytes{0x00}; }, false, kGatewayClosed, ErrorKind::closed},
      {"zero-length reply", [](auto&) { return qwinFrame({}); }, false, "qwin: handshake reply too short",
       ErrorKind::generic},
      {"47-byte reply", [](auto& r) { return qwinFrame(firstBytes(r.reply, 47)); }, false,
       "qwin: handshake reply too short", ErrorKind::generic},
      {"tampered reply", [](auto& r) { return qwinFrame(flipped(r.reply, 40)); }, false,
       "qwin: the gateway didn't prove its key", ErrorKind::generic},
      {"reply for another prologue", [](auto& r) { return qwinFrame(flipped(r.reply, 5)); }, false,
       "qwin: the gateway didn't prove its key", ErrorKind::generic},
      {"low-order ephemeral key", [](auto&) { return qwinFrame(Bytes(48, 0)); }, false, "", ErrorKind::generic},
      {"reply cut short, then closes", [](auto& r) { return firstBytes(qwinFrame(r.reply), 20); }, true, "",
       ErrorKind::closed},
      {"reply cut short, then silent", [](auto& r) { return firstBytes(qwinFrame(r.reply), 20); }, false, "",
       ErrorKind::timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runQwinTask([&]() -> Task<> {
      auto executor = co_await asio::this_coro::executor;
      QwinListener listener(executor);
      auto gatewaySide = [&]() -> Task<bool> {
        auto gateway = co_await qwinRawAccept(listener);
        const Bytes wire = c.bytes(gateway.response);
        co_await asio::async_write(gateway.socket, asio::buffer(wire), useTask);
        // The socket closes as this coroutine's locals go, so these cases return true at once;
        // only the others show that the program closes its end.
        if (c.thenClose) co_return true;
        co_return co_await peerCloses(gateway.socket);
      };
      // The 100ms for the handshake are far below the second that peerCloses waits, so a dial that
      // gives up on a silent gateway is still seen closing.
      auto [dialed, closedByProgram] = co_await (
          dialQWIN(executor, "127.0.0.1", qwinGatewayKey().publicKey, Limits{.handshake = 100ms}) && gatewaySide());
      EXPECT_TRUE(closedByProgram);
      EXPECT_FALSE(dialed);
      if (dialed) co_return;
      if (!c.error.empty()) {
        EXPECT_EQ(dialed.error().message(), c.error);
      }
      EXPECT_FALSE(dialed.error().message().empty());
      EXPECT_EQ(dialed.error().kind(), c.kind) << dialed.error().message();
    }());
  }
}

TEST(DialQWIN, AKeyOfTheWrongLengthFailsAfterConnectingAndCloses) {
  runQwinTask([]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    QwinListener listener(executor);
    // One byte less than a key has. The connection is made before the key is refused, so the
    // accept succeeds, and peerCloses then requires that not even part of a preamble arrives.
    const Bytes shortKey(31, 1);
    auto gatewaySide = [&]() -> Task<bool> {
      auto socket = co_await listener.accept();
      co_return co_await peerCloses(socket);
    };
    auto [dialed, closed] = co_await (dialQWIN(executor, "127.0.0.1", shortKey) && gatewaySide());
    EXPECT_FALSE(dialed);
    EXPECT_TRUE(closed);
  }());
}

TEST(DialQWIN, ReplyAndFirstRecordInOneSegment) {
  auto first = runQwinTask([]() -> Task<Result<Bytes>> {
    auto executor = co_await asio::this_coro::executor;
    QwinListener listener(executor);
    auto gatewaySide = [&]() -> Task<QwinRawGateway> {
      auto gateway = co_await qwinRawAccept(listener);
      Bytes wire = qwinFrame(gateway.response.reply);
      // Sealed as the first record of this connection's send state, so its counter is the one the
      // program expects first.
      const Bytes record = qwinSealedFrame(gateway.response.send, asBytes("first record"));
      wire.insert(wire.end(), record.begin(), record.end());
      co_await asio::async_write(gateway.socket, asio::buffer(wire), useTask);
      // Handing the gateway back keeps its socket open after the join; otherwise it would close
      // before the read below.
      co_return std::move(gateway);
    };
    auto [dialed, gateway] =
        co_await (dialQWIN(executor, "127.0.0.1", qwinGatewayKey().publicKey) && gatewaySide());
    if (!dialed) co_return dialed.error();
    // The record may have left the socket together with the reply, so this read finds it only if
    // the dial passed on the bytes behind the reply.
    co_return co_await (*dialed)->read(1s);
  }());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(asText(*first), "first record");
}

}  // namespace
}  // namespace quill::qwin
