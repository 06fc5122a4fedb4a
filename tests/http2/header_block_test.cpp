// Header blocks far over the announced MAX_HEADER_LIST_SIZE (a block only a little over is answered 431, see
// flow_control_test) must not hold the program's one thread: such a block is abandoned and its stream reset, and the
// connection's other streams are answered; one carried on into further frames ends the connection.
#include <gtest/gtest.h>

#include "raw_peer.hpp"
#include "server_fixture.hpp"

namespace quill::test {
namespace {

using namespace wire;

constexpr std::size_t kMiB = 1 << 20;

// Adds one field of nearly 4 KiB to the dynamic table, then refers to it again and again: each byte on the wire
// is one more 4 KiB field.
std::string referenceBomb(std::string_view start, std::size_t bytes) {
  std::string block(start);
  block += '\x40' + string("x") + string(std::string(4062, 'a'));  // literal with incremental indexing
  block.append(bytes - block.size(), '\xbe');                      // index 62: the newest table entry
  return block;
}

std::uint32_t resetCode(std::string_view payload) {
  std::uint32_t code = 0;
  for (unsigned char c : payload.substr(0, 4)) code = (code << 8) | c;
  return code;
}

TEST(Http2HeaderBlock, ABlockFarOverTheLimitIsAbandonedWithinOneFrame) {
  struct Case {
    const char* name;
    std::string frames;                // on stream 1; a GET on stream 3 follows
    bool connectionEnds;               // GOAWAY (ENHANCE_YOUR_CALM); else stream 1 is reset and stream 3 answered
    std::vector<std::string> handled;  // the paths the handler is called for
  };
  const auto both = NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS;
  const std::string bombPath = requestBlock("GET", "/bomb");
  const std::string moreReferences =
      frame(NGHTTP2_CONTINUATION, 0, 1, std::string(kMiB, '\xbe')) +
      frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, std::string(kMiB, '\xbe'));
  const std::vector<Case> cases{
      {"one HEADERS frame of 1 MiB", headers(1, both, referenceBomb(bombPath, kMiB)), false, {"/"}},
      {"request trailers of 1 MiB",
       post(1, "/read") + headers(1, both, referenceBomb("", kMiB)),
       false,
       {"/read", "/"}},
      {"HEADERS and CONTINUATION frames of 3 MiB",
       headers(1, NGHTTP2_FLAG_END_STREAM, referenceBomb(bombPath, kMiB)) + moreReferences,
       true,
       {}},
      {"trailers in CONTINUATION frames, on a stream the server reset",
       post(1, "/abort") + headers(1, NGHTTP2_FLAG_END_STREAM, referenceBomb("", kMiB)) + moreReferences,
       true,
       {"/abort"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> handled;
    bool bodyFailed = false;
    ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request& request) -> Task<> {
      handled.push_back(request.path);
      if (request.path == "/abort") {
        response.abort();
        co_return;
      }
      std::array<std::uint8_t, 1024> chunk;
      for (;;) {
        auto n = co_await request.readBody(chunk);
        bodyFailed |= !n;
        if (!n || *n == 0) break;
      }
      co_await response.write(asBytes("ok"));
    }));
    std::vector<RawFrame> frames;
    bool closed = false;
    bool ok = server.run([&]() -> Task<> {
      auto peer = RawPeer::make(server.executor());
      auto connected = co_await peer->connect(server.port());
      EXPECT_TRUE(connected);
      // The write may fail part-way once the server has ended the connection.
      co_await peer->write(opening() + c.frames + get(3));
      const std::function<bool()> answered = [&] {
        for (const auto& frame : peer->frames) {
          if (frame.streamId == 3 && frame.type == NGHTTP2_DATA && (frame.flags & NGHTTP2_FLAG_END_STREAM)) return true;
        }
        return false;
      };
      co_await peer->until(answered, 15000ms);
      // Whatever the server still had to say about stream 1 is in by the PING's acknowledgement.
      co_await peer->sync();
      frames = peer->frames;
      closed = peer->closed;
      peer->close();
    });
    ASSERT_TRUE(ok);

    std::optional<std::uint32_t> goaway;
    std::vector<std::uint32_t> resets;
    bool answered431 = false;
    bool secondAnswered = false;
    for (const auto& frame : frames) {
      if (frame.type == NGHTTP2_GOAWAY) goaway = resetCode(frame.payload.substr(4));
      if (frame.streamId == 1 && frame.type == NGHTTP2_RST_STREAM) resets.push_back(resetCode(frame.payload));
      if (frame.streamId == 1 && frame.type == NGHTTP2_DATA) answered431 = true;
      if (frame.streamId == 3 && frame.type == NGHTTP2_DATA && frame.payload == "ok") secondAnswered = true;
    }
    EXPECT_FALSE(answered431);
    EXPECT_EQ(handled, c.handled);
    if (c.connectionEnds) {
      EXPECT_EQ(goaway, NGHTTP2_ENHANCE_YOUR_CALM);
      EXPECT_TRUE(closed);
      EXPECT_FALSE(secondAnswered);
    } else {
      EXPECT_EQ(goaway, std::nullopt);
      EXPECT_EQ(resets, std::vector<std::uint32_t>{NGHTTP2_ENHANCE_YOUR_CALM});
      EXPECT_TRUE(secondAnswered);
      // A handler still reading the body whose trailers were abandoned learns that its stream went.
      EXPECT_EQ(bodyFailed, c.handled.size() > 1);
    }
  }
}

}  // namespace
}  // namespace quill::test
