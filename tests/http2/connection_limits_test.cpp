// The connection's opening and its time limits: SETTINGS and WINDOW_UPDATE, client preface, first frame, pings.
#include "h2_client.hpp"
#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

namespace quill::test {
namespace {

using Clock = std::chrono::steady_clock;

// The tests here look at frames, timing and the log, so the two-byte body is not checked by any of
// them.
http::HandlerPtr okHandler() {
  return makeHandler([](http::ResponseWriter& response, http::Request&) -> Task<> {
    co_await response.write(asBytes("ok"));
  });
}

// Takes the first four bytes, most significant first: 00 0f 00 01 gives 0xf0001, which is 983041.
// The loop variable is unsigned because a signed char of 0x80 or more would widen with its high
// bits set and spoil the value. Fewer than four bytes give a smaller number without any error, so
// callers check the length or know it.
std::uint32_t bigEndian32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (unsigned char c : bytes.substr(0, 4)) value = (value << 8) | c;
  return value;
}

TEST(Http2Connection, SendsTheSettingsThenRaisesTheConnectionWindow) {
  ServerFixture server(okHandler());
  std::vector<RawFrame> frames;
  bool ok = server.run([&]() -> Task<> {
    asio::ip::tcp::socket socket(server.executor());
    co_await socket.async_connect({asio::ip::address_v4::loopback(), server.port()}, useTask);
    // The server speaks first, before the client preface arrives.
    for (int i = 0; i < 2; ++i) {
      // A failed read adds nothing, so a server that sends too little shows up in the size
      // assertion below, before any frame is indexed.
      if (auto frame = co_await readRawFrame(socket)) frames.push_back(*frame);
    }
  });
  ASSERT_TRUE(ok);
  ASSERT_EQ(frames.size(), 2u);

  EXPECT_EQ(frames[0].type, NGHTTP2_SETTINGS);
  EXPECT_EQ(frames[0].flags, 0);
  EXPECT_EQ(frames[0].streamId, 0);
  // Identifier and value of each entry in wire order; the loop compares by position, so a mere
  // reordering of the settings fails too.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> expected{
      {0x5, 1048576}, {0x3, 250}, {0x6, 1048896}, {0x1, 4096}, {0x4, 1048576}, {0x9, 1}};
  // Each entry is a two-byte identifier and a four-byte value, so six entries make 36 bytes.
  // Asserted first, because the loop slices the payload by these offsets.
  ASSERT_EQ(frames[0].payload.size(), expected.size() * 6);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    std::string_view entry = std::string_view(frames[0].payload).substr(i * 6, 6);
    EXPECT_EQ((static_cast<unsigned char>(entry[0]) << 8) | static_cast<unsigned char>(entry[1]), expected[i].first);
    EXPECT_EQ(bigEndian32(entry.substr(2)), expected[i].second);
  }

  EXPECT_EQ(frames[1].type, NGHTTP2_WINDOW_UPDATE);
  EXPECT_EQ(frames[1].streamId, 0);
  // HTTP/2 starts the connection window at 65535 bytes, and a WINDOW_UPDATE carries an increment,
  // not a total: 65535 + 983041 = 1048576.
  EXPECT_EQ(bigEndian32(frames[1].payload), 983041u);
}

// What a client sends first, and how the server ends (or keeps) the connection.
struct OpeningCase {
  const char* name;
  std::string sent;
  // False means that the connection must still be open when the one-second watch below ends.
  bool closes;
  std::chrono::milliseconds notBefore;  // the earliest close allowed
  std::string expectedLog;              // "ADDR" stands for the client's address
};

TEST(Http2Connection, EnforcesTheOpeningLimits) {
  const std::string preface(kClientPreface);
  const std::string settings = rawFrame(NGHTTP2_SETTINGS, 0, 0, "");
  // Silence is held against a lower bound of 150 ms, a little under the 200 ms limits set below.
  // Wrong bytes may end the connection at once, so their bound is zero. An opening that stops
  // before the preface is complete closes without a log line; only silence after a whole preface
  // is logged.
  const std::vector<OpeningCase> cases{
      {"nothing at all", "", true, 150ms, ""},
      {"a preface cut off", preface.substr(0, 10), true, 150ms, ""},
      {"the preface, then silence", preface, true, 150ms, "timeout waiting for SETTINGS frames from ADDR\n"},
      {"an HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, 0ms,
       "http2: server: error reading preface from client ADDR: bogus greeting \"GET / HTTP/1.1\\r\\nHost: x\\r\"\n"},
      {"a wrong first byte", "X", true, 0ms,
       "http2: server: error reading preface from client ADDR: bogus greeting \"X\"\n"},
      {"the preface and SETTINGS", preface + settings, false, 0ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture log;
    // The first two limits govern the opening. The last two, read idle time and ping timeout in
    // the order the ping test uses, are a minute long, so neither can strike within the second
    // watched here.
    ServerFixture server(okHandler(), {200ms, 200ms, 60s, 60s});
    bool closed = false;
    Clock::duration elapsed{};
    std::string address;
    bool ok = server.run([&]() -> Task<> {
      asio::ip::tcp::socket socket(server.executor());
      co_await socket.async_connect({asio::ip::address_v4::loopback(), server.port()}, useTask);
      // The server logs the peer's address, which is this socket's local end. The port is assigned
      // on connecting, so it can't be read earlier.
      address = "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
      // The server may start its own clock before the client gets here, so the time measured can
      // fall a little short of the real limit.
      auto start = Clock::now();
      if (!c.sent.empty()) co_await asio::async_write(socket, asio::buffer(c.sent), useTask);
      // Read until the server closes, or for well past every limit.
      bool limitStruck = false;
      // Frames that arrive, such as the server's SETTINGS, are read and dropped; only a read that
      // yields no frame ends the loop.
      auto readAll = [&]() -> Task<> {
        for (;;) {
          auto frame = co_await readRawFrame(socket);
          if (!frame) break;
        }
        // A read cut short by the timer can also end without a frame. The flag keeps that from
        // being counted as a close by the server.
        if (limitStruck) co_return;
        closed = true;
        elapsed = Clock::now() - start;
      };
      auto limit = [&]() -> Task<> {
        asio::steady_timer timer(server.executor(), 1s);
        co_await timer.async_wait(useTask);
        limitStruck = true;
      };
      // Whichever side finishes first cancels the other, so a closing case ends early and the open
      // one takes the full second.
      co_await (readAll() || limit());
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(closed, c.closes);
    if (c.closes) {
      EXPECT_GE(elapsed, c.notBefore);
    }
    std::string expected = c.expectedLog;
    if (auto at = expected.find("ADDR"); at != std::string::npos) expected.replace(at, 4, address);
    EXPECT_EQ(log.text(), expected);
  }
}

enum class AckMode { none, sameBytes, otherBytes };

TEST(Http2Connection, PingsAfterReadIdleAndClosesWithoutTheAck) {
  struct PingCase {
    const char* name;
    AckMode ack;
    bool staysOpen;
  };
  const std::vector<PingCase> cases{
      {"unanswered", AckMode::none, false},
      {"answered with other bytes", AckMode::otherBytes, false},
      {"answered", AckMode::sameBytes, true},
  };
  const auto readIdle = 100ms;
  const auto pingTimeout = 150ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture log;
    // Two seconds for the opening keep those limits well away from the 100 ms idle time and the
    // 150 ms ping timeout under test.
    ServerFixture server(okHandler(), {2s, 2s, readIdle, pingTimeout});
    std::vector<ClientFrame> pings;
    bool disconnected = false;
    Clock::duration pingToClose{};
    bool ok = server.run([&]() -> Task<> {
      // nghttp2's own acknowledgement answers with the same bytes; the other modes answer by hand.
      auto client = H2Client::make(server.executor(), {.autoPingAck = c.ack == AckMode::sameBytes});
      co_await client->connect(server.port());
      // Rebuilds the list from all frames at each call, since the wait conditions run it
      // repeatedly and appending would count a PING twice. Acknowledgements are PING frames too
      // and are left out by their flag.
      auto collectPings = [&] {
        pings.clear();
        for (const auto& frame : client->frames) {
          if (frame.type == NGHTTP2_PING && !(frame.flags & NGHTTP2_FLAG_ACK)) pings.push_back(frame);
        }
      };
      co_await client->until([&] {
        collectPings();
        return !pings.empty() || client->disconnected;
      }, 3000ms);
      if (c.ack == AckMode::otherBytes && !pings.empty()) {
        auto payload = pings.front().ping;
        // Flipping one byte is enough to make the payload differ from the one the server sent.
        payload[0] ^= 0xff;
        client->pingAck(payload);
      }
      // An answered connection leaves at its third PING, after two acknowledged rounds; the other
      // cases leave when the server disconnects.
      co_await client->until([&] {
        collectPings();
        return pings.size() >= 3 || client->disconnected;
      }, 3000ms);
      disconnected = client->disconnected;
      if (disconnected && !pings.empty()) pingToClose = client->disconnectedAt - pings.front().at;
      client->close();
    });
    ASSERT_TRUE(ok);
    ASSERT_FALSE(pings.empty());
    EXPECT_EQ(disconnected, !c.staysOpen);
    if (c.staysOpen) {
      // An acknowledgement in time starts a new period, which ends in a new PING with new bytes.
      ASSERT_GE(pings.size(), 2u);
      EXPECT_NE(pings[0].ping, pings[1].ping);
      // Both times are taken on the client, where delivery can shift them, so half of each limit
      // is required: 50 ms here and 75 ms for the close below.
      EXPECT_GE(pings[1].at - pings[0].at, readIdle / 2);
      EXPECT_EQ(log.text(), "");
    } else {
      // The server must not send a second PING while the first is still unanswered.
      EXPECT_EQ(pings.size(), 1u);
      EXPECT_GE(pingToClose, pingTimeout / 2);
      EXPECT_EQ(log.text(), "timeout waiting for PING response\n");
    }
  }
}

TEST(Http2Connection, TrafficKeepsThePingAway) {
  // 300 ms of silence would bring a PING; a request every 50 ms for 800 ms keeps it away.
  constexpr auto readIdle = 300ms;
  ServerFixture server(okHandler(), {1s, 1s, readIdle, 150ms});
  bool pinged = false;
  Clock::duration longestGap{};
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor(), {.autoPingAck = false});
    co_await client->connect(server.port());
    asio::steady_timer pause(server.executor());
    auto last = Clock::now();
    // Keeps the longest pause between requests. Above 200 ms, two thirds of the idle time, the
    // result proves nothing and the test is skipped.
    auto gap = [&] {
      const auto now = Clock::now();
      longestGap = std::max(longestGap, now - last);
      last = now;
    };
    for (int i = 0; i < 16; ++i) {
      client->submit("GET", "/");
      gap();
      pause.expires_after(50ms);
      co_await pause.async_wait(useTask);
    }
    // Counts the last pause too, which no further request ends.
    gap();
    for (const auto& frame : client->frames) pinged |= frame.type == NGHTTP2_PING;
    client->close();
  });
  ASSERT_TRUE(ok);
  // A thread held off for most of the idle time (Wine on a busy machine) leaves the server a true silence.
  if (longestGap > readIdle * 2 / 3) GTEST_SKIP() << "the test's own pace stalled for " << longestGap / 1ms << " ms";
  EXPECT_FALSE(pinged);
}

}  // namespace
}  // namespace quill::test
