// The checks that run before the session sees a frame: the scanner that cuts the peer's bytes at frame starts,
// and the memory of the client's streams that the frame heads are checked against.
#include "http2/frame_scanner.hpp"

#include <gtest/gtest.h>

#include "http2/peer_streams.hpp"
#include "raw_peer.hpp"

namespace quill::test {
namespace {

using namespace wire;

// What one scan gave. A head is written as type/flags/stream/length/dependency, with "-" for no
// dependency: "2/0/3/5/3" is a PRIORITY frame on stream 3, five bytes long, that depends on stream
// 3.
struct Scanned {
  std::string passed;  // every byte handed on, in order
  std::vector<std::string> heads;

  bool operator==(const Scanned&) const = default;
};

// Feeds `input` in pieces cut at `cuts`, as reads might deliver it.
Scanned scan(std::string_view input, const std::vector<std::size_t>& cuts) {
  // One scanner serves all pieces of a scan, as it has to carry a half-read preface or frame head
  // over from one piece to the next.
  http2::FrameScanner scanner;
  Scanned scanned;
  std::size_t from = 0;
  // Hands over the bytes from the last cut up to `to`. The cuts must rise and stay within the
  // input, or to - from would wrap around.
  auto feed = [&](std::size_t to) {
    ByteView rest = asBytes(input.substr(from, to - from));
    for (;;) {
      auto piece = scanner.next(rest);
      // An empty piece means that nothing more can be had from this read.
      if (piece.bytes.empty()) break;
      scanned.passed.append(asText(piece.bytes));
      if (piece.head) {
        const auto& head = *piece.head;
        scanned.heads.push_back(std::to_string(head.type) + "/" + std::to_string(head.flags) + "/" +
                                std::to_string(head.streamId) + "/" + std::to_string(head.length) + "/" +
                                (head.dependency ? std::to_string(*head.dependency) : "-"));
      }
    }
    from = to;
  };
  for (std::size_t cut : cuts) feed(cut);
  // Feeds the tail behind the last cut, or the whole input when there are no cuts.
  feed(input.size());
  return scanned;
}

TEST(Http2FrameScanner, CutsTheSameFramesHoweverTheBytesAreSplit) {
  std::string reservedBit = get(3);
  // Byte 5 follows three bytes of length, one of type and one of flags, so it starts the stream
  // id. Its top bit is reserved and not part of the id, which is why stream 3 is still expected
  // below.
  reservedBit[5] = static_cast<char>(reservedBit[5] | 0x80);
  const std::string input = std::string(kClientPreface) + settings({{4, 65535}}) + get(1) +
                            data(1, NGHTTP2_FLAG_END_STREAM, std::string(300, 'd')) + priority(3, 3) +
                            frame(NGHTTP2_PRIORITY, 0, 5, "\x01\x02\x03\x04") + reservedBit + windowUpdate(0, 1) +
                            frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
  // The unsplit scan is checked against written-out values first and then serves as the measure
  // for every split.
  const Scanned whole = scan(input, {});
  EXPECT_EQ(whole.passed, input);
  EXPECT_EQ(whole.heads,
            (std::vector<std::string>{"4/0/0/6/-", "1/5/1/" + std::to_string(get(1).size() - 9) + "/-", "0/1/1/300/-",
                                      "2/0/3/5/3", "2/0/5/4/-", "1/5/3/" + std::to_string(get(3).size() - 9) + "/-",
                                      "8/0/0/4/-", "4/1/0/0/-"}));
  // Tries every place for a single cut, so it also falls inside the preface, the frame heads and
  // the PRIORITY frame's dependency.
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(scan(input, {cut}), whole);
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < input.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(scan(input, everyByte), whole);
}

TEST(Http2PeerStreams, ChecksFrameHeadsAgainstTheClientsStreams) {
  // expected is the error code that check() returns, with 0 for a frame that may pass.
  struct Step {
    std::uint8_t type;
    std::int32_t streamId;
    std::uint32_t expected;
    bool endsAfter = false;  // the client ends its side of the stream once the frame has gone through
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Step> steps;
  };
  const std::uint8_t H = NGHTTP2_HEADERS, D = NGHTTP2_DATA;
  // In the row with capacity 2, opening stream 5 pushes out stream 1: DATA on 1 then passes, while
  // 3 is still known as ended and gives STREAM_CLOSED. With capacity 4, opening 13 pushes out 5 in
  // the same way, so its DATA changes from refused to passed.
  const std::vector<Case> cases{
      {"frames on open streams pass", 8, {{H, 1, 0}, {D, 1, 0}, {H, 3, 0}, {D, 1, 0}, {H, 1, 0, true}}},
      {"DATA and HEADERS after the client's end",
       8,
       {{H, 1, 0, true}, {D, 1, NGHTTP2_STREAM_CLOSED}, {H, 1, NGHTTP2_STREAM_CLOSED}}},
      {"a lower stream id opened later", 8, {{H, 5, 0}, {H, 3, NGHTTP2_PROTOCOL_ERROR}}},
      {"DATA on a stream id passed over", 8, {{H, 5, 0}, {D, 3, NGHTTP2_STREAM_CLOSED}}},
      {"idle streams and the server's ids are the session's", 8, {{D, 7, 0}, {H, 2, 0}, {D, 0, 0}, {H, 0, 0}}},
      {"streams beyond the memory are let pass",
       2,
       {{H, 1, 0, true}, {H, 3, 0, true}, {H, 5, 0, true}, {D, 1, 0}, {D, 3, NGHTTP2_STREAM_CLOSED}}},
      {"the memory goes round as streams open, the oldest first out",
       4,
       {{H, 1, 0},
        {H, 3, 0},
        {H, 5, 0},
        {H, 7, 0},
        {H, 9, 0},
        {H, 11, 0},
        {D, 5, 0, true},
        {H, 5, NGHTTP2_STREAM_CLOSED},
        {D, 11, 0},
        {D, 7, 0},
        {D, 3, 0},
        {H, 13, 0},
        {D, 5, 0},
        {D, 7, 0, true},
        {D, 7, NGHTTP2_STREAM_CLOSED},
        {D, 13, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty memory, as the ids seen earlier decide what a lower id means.
    http2::PeerStreams streams(c.capacity);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = c.steps[i];
      EXPECT_EQ(streams.check({0, step.type, 0, step.streamId, std::nullopt}), step.expected);
      // The end is told after the check, so the frame that carries it still passes and only later
      // ones are refused.
      if (step.endsAfter) streams.ended(step.streamId);
    }
  }

  struct PriorityCase {
    std::int32_t streamId;
    std::optional<std::int32_t> dependency;
    std::uint32_t expected;
  };
  // A dependency is refused on stream 0 and when a stream names itself, as 3 does. Without one,
  // the frame on stream 0 passes this check.
  const std::vector<PriorityCase> priorities{
      {0, 1, NGHTTP2_PROTOCOL_ERROR}, {3, 3, NGHTTP2_PROTOCOL_ERROR}, {3, 1, 0}, {3, 0, 0}, {0, std::nullopt, 0}};
  // No stream is opened here, so these results come from the ids in the frame alone.
  http2::PeerStreams streams;
  for (const auto& p : priorities) {
    SCOPED_TRACE(p.streamId);
    EXPECT_EQ(streams.check({5, NGHTTP2_PRIORITY, 0, p.streamId, p.dependency}), p.expected);
  }
}

}  // namespace
}  // namespace quill::test
