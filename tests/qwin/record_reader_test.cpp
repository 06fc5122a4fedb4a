#include "qwin/record_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quill::qwin {
namespace {

Bytes framed(const std::vector<Bytes>& bodies) {
  Bytes wire;
  for (const auto& body : bodies) {
    putU16(wire, static_cast<std::uint16_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
  }
  return wire;
}

// Feeds `wire` in pieces of at most `piece` bytes (never more than the reader asks for) and collects frames.
std::vector<Bytes> feed(RecordReader& reader, ByteView wire, std::size_t piece) {
  std::vector<Bytes> frames;
  while (true) {
    while (auto frame = reader.next()) frames.push_back(std::move(*frame));
    if (wire.empty()) return frames;
    auto space = reader.space();
    const std::size_t count = std::min({piece, space.size(), wire.size()});
    std::memcpy(space.data(), wire.data(), count);
    reader.received(count);
    wire = wire.subspan(count);
  }
}

TEST(RecordReader, CutsFramesWhateverTheReadSizes) {
  std::vector<Bytes> bodies{Bytes{}, Bytes(1, 7), Bytes(4094, 1), Bytes(4096, 2), Bytes(65535, 3), Bytes(10, 4)};
  // Enough of them for a buffer of several largest frames to move a partial one to its front.
  for (std::size_t i = 0; i < 3; ++i) bodies.push_back(Bytes(65535 - i, static_cast<std::uint8_t>(i)));
  bodies.push_back(Bytes(5, 9));
  const Bytes wire = framed(bodies);
  for (std::size_t buffer : {kReaderBuffer, 4 * (2 + kMaxRecord)}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4095}, std::size_t{70000}}) {
      SCOPED_TRACE(::testing::Message() << "buffer " << buffer << ", pieces of " << piece);
      RecordReader reader({}, buffer);
      EXPECT_EQ(feed(reader, wire, piece), bodies);
      EXPECT_FALSE(reader.inFrame());
      EXPECT_TRUE(reader.buffered().empty());
    }
  }
}

TEST(RecordReader, ABufferOfSeveralLargestFramesHandsOutAllThatOneReadBrought) {
  RecordReader reader({}, 4 * (2 + kMaxRecord));
  const std::vector<Bytes> bodies{Bytes(65535, 1), Bytes(40000, 2), Bytes(65535, 3), Bytes(100, 4)};
  const Bytes wire = framed(bodies);
  auto space = reader.space();
  ASSERT_GE(space.size(), wire.size());
  std::memcpy(space.data(), wire.data(), wire.size());
  reader.received(wire.size());
  for (const auto& body : bodies) {
    auto frame = reader.nextInPlace();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(std::equal(frame->begin(), frame->end(), body.begin(), body.end()));
  }
  EXPECT_FALSE(reader.nextInPlace());
}

TEST(RecordReader, BytesBehindAFrameStayBuffered) {
  const Bytes wire = framed({Bytes(48, 9), Bytes(5, 1)});
  RecordReader reader;
  auto space = reader.space();
  ASSERT_GE(space.size(), wire.size());
  std::memcpy(space.data(), wire.data(), wire.size());
  reader.received(wire.size());
  EXPECT_EQ(reader.next(), Bytes(48, 9));
  const ByteView rest = reader.buffered();
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), framed({Bytes(5, 1)}));

  // What a dial hands on to the record layer is read first there.
  RecordReader next(rest);
  EXPECT_EQ(next.next(), Bytes(5, 1));
  EXPECT_FALSE(next.next());
}

TEST(RecordReader, LargeBodiesAreReadStraightIntoTheFrame) {
  RecordReader reader;
  const Bytes wire = framed({Bytes(65535, 5)});
  // The first read fills the small buffer; once it is drained, the reader offers the frame's own room,
  // exactly as large as what is missing, so no byte behind the frame can be read into it.
  auto first = reader.space();
  EXPECT_EQ(first.size(), kReaderBuffer);
  std::memcpy(first.data(), wire.data(), first.size());
  reader.received(first.size());
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.inFrame());
  auto second = reader.space();
  EXPECT_EQ(second.size(), wire.size() - kReaderBuffer);
  std::memcpy(second.data(), wire.data() + kReaderBuffer, second.size());
  reader.received(second.size());
  EXPECT_EQ(reader.next(), Bytes(65535, 5));
}

// Records are opened in place: whatever the holder of one frame's view writes into it must leave the bytes of
// the frames behind it alone, however the reads fell.
TEST(RecordReader, FramesTakenInPlaceCanBeOverwritten) {
  const std::vector<Bytes> bodies{Bytes(10, 1), Bytes{}, Bytes(4093, 2), Bytes(4094, 3), Bytes(4095, 4),
                                  Bytes(70, 5),  Bytes(65535, 6), Bytes(3, 7), Bytes(9000, 8), Bytes(1, 9)};
  const Bytes wire = framed(bodies);
  for (bool scattered : {false, true}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{2048}, std::size_t{4096}, std::size_t{70000}}) {
      SCOPED_TRACE(::testing::Message() << piece << (scattered ? " scattered" : ""));
      RecordReader reader;
      std::vector<Bytes> frames;
      ByteView rest = wire;
      for (;;) {
        while (auto frame = reader.nextInPlace()) {
          frames.emplace_back(frame->begin(), frame->end());
          std::fill(frame->begin(), frame->end(), 0xee);
        }
        if (rest.empty()) break;
        const auto spaces = scattered ? reader.spaces() : std::array{reader.space(), std::span<std::uint8_t>()};
        std::size_t count = 0;
        for (auto space : spaces) {
          const std::size_t part = std::min({piece - count, space.size(), rest.size() - count});
          if (part > 0) std::memcpy(space.data(), rest.data() + count, part);  // an empty space has no data
          count += part;
        }
        reader.received(count);
        rest = rest.subspan(count);
      }
      EXPECT_EQ(frames, bodies);
      EXPECT_FALSE(reader.inFrame());
      EXPECT_TRUE(reader.buffered().empty());
    }
  }
}

TEST(RecordReader, AScatteredReadTakesALargeFramesRestAndTheNextLength) {
  RecordReader reader;
  const Bytes wire = framed({Bytes(65535, 5), Bytes(65535, 6), Bytes(3, 7), Bytes(10000, 8)});
  auto first = reader.spaces();
  EXPECT_EQ(first[0].size(), kReaderBuffer);
  EXPECT_TRUE(first[1].empty());
  std::memcpy(first[0].data(), wire.data(), kReaderBuffer);
  reader.received(kReaderBuffer);
  EXPECT_FALSE(reader.nextInPlace());
  // The frame's own room, exactly what it misses, then the next frame's length.
  auto second = reader.spaces();
  EXPECT_EQ(second[0].size(), 65537 - kReaderBuffer);
  EXPECT_EQ(second[1].size(), 2u);
  std::memcpy(second[0].data(), wire.data() + kReaderBuffer, second[0].size());
  std::memcpy(second[1].data(), wire.data() + 65537, 2);
  reader.received(second[0].size() + 2);
  EXPECT_EQ(reader.next(), Bytes(65535, 5));
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.inFrame());
  // The next large frame is read whole in one read, again with the length behind it.
  auto third = reader.spaces();
  EXPECT_EQ(third[0].size(), 65535u);
  EXPECT_EQ(third[1].size(), 2u);
  std::memcpy(third[0].data(), wire.data() + 65537 + 2, 65535);
  std::memcpy(third[1].data(), wire.data() + 2 * 65537, 2);
  reader.received(65537);
  EXPECT_EQ(reader.next(), Bytes(65535, 6));
  // A small frame behind it goes through the buffer with what follows.
  auto fourth = reader.spaces();
  EXPECT_EQ(fourth[0].size(), kReaderBuffer - 2);
  EXPECT_TRUE(fourth[1].empty());
  std::memcpy(fourth[0].data(), wire.data() + 2 * 65537 + 2, fourth[0].size());
  reader.received(fourth[0].size());
  EXPECT_EQ(reader.next(), Bytes(3, 7));
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.inFrame());
  EXPECT_EQ(reader.buffered().size(), 0u);  // the 10000-byte frame's start is in its room already
}

// A stream of frames cut once at every offset, then read on in the largest scattered reads the reader offers:
// the cut lands in each length field, each body, and on each edge of the buffer. Frames too large for the buffer
// are gathered in the reader's own room, or in one the caller lends when they fit it.
TEST(RecordReader, AReadCutAtEveryOffset) {
  const std::vector<Bytes> bodies{Bytes(4100, 1), Bytes(3, 2), Bytes(kReaderBuffer - 2, 3), Bytes(4095, 4),
                                  Bytes{}, Bytes(kReaderBuffer - 1, 5), Bytes(6000, 6), Bytes(5000, 7)};
  const Bytes wire = framed(bodies);
  Bytes lent(5000);
  std::size_t inLent = 0;
  for (std::size_t cut = 1; cut < 2 * wire.size(); ++cut) {
    const bool lending = cut >= wire.size();
    SCOPED_TRACE(::testing::Message() << "cut at " << cut % wire.size() << (lending ? ", a room lent" : ""));
    RecordReader reader;
    std::vector<Bytes> frames;
    ByteView rest = wire;
    std::size_t limit = cut % wire.size();  // the first read ends at the cut; the next ones take what they are offered
    while (true) {
      while (auto frame = reader.nextInPlace(lending ? std::span(lent) : std::span<std::uint8_t>())) {
        // Only a frame too large for the buffer goes to the room lent.
        if (frame->data() == lent.data()) {
          EXPECT_GT(frame->size(), kReaderBuffer - 2);
          ++inLent;
        }
        frames.emplace_back(frame->begin(), frame->end());
      }
      if (rest.empty()) break;
      std::size_t count = 0;
      for (auto space : reader.spaces()) {
        const std::size_t part = std::min({limit - count, space.size(), rest.size() - count});
        if (part > 0) std::memcpy(space.data(), rest.data() + count, part);
        count += part;
      }
      reader.received(count);
      rest = rest.subspan(count);
      limit = wire.size();
    }
    ASSERT_EQ(frames, bodies);
    EXPECT_FALSE(reader.inFrame());
  }
  EXPECT_GT(inLent, wire.size());
}

TEST(RecordReader, InFrameOnceTheLengthIsIn) {
  struct Case {
    const char* what;
    Bytes wire;
    bool inFrame;
  };
  const Bytes small = framed({Bytes(100, 1)});
  const Bytes large = framed({Bytes(5000, 2)});
  const Case cases[] = {
      {"nothing", {}, false},
      {"one byte of the length", Bytes(small.begin(), small.begin() + 1), false},
      {"the length of a small frame", Bytes(small.begin(), small.begin() + 2), true},
      {"part of a small body", Bytes(small.begin(), small.begin() + 50), true},
      {"part of a large body", Bytes(large.begin(), large.begin() + 3000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordReader reader(c.wire);
    EXPECT_FALSE(reader.nextInPlace());
    EXPECT_EQ(reader.inFrame(), c.inFrame);
  }
}

TEST(RecordReader, ZeroLengthFrameIsEmpty) {
  RecordReader reader(framed({Bytes{}}));
  auto frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->empty());
}

}  // namespace
}  // namespace quill::qwin
