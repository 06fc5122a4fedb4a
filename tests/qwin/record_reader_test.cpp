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
  const std::vector<Bytes> bodies{Bytes{}, Bytes(1, 7), Bytes(4094, 1), Bytes(4096, 2), Bytes(65535, 3), Bytes(10, 4)};
  const Bytes wire = framed(bodies);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4095}, std::size_t{70000}}) {
    SCOPED_TRACE(piece);
    RecordReader reader;
    EXPECT_EQ(feed(reader, wire, piece), bodies);
    EXPECT_FALSE(reader.inFrame());
    EXPECT_TRUE(reader.buffered().empty());
  }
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

TEST(RecordReader, ZeroLengthFrameIsEmpty) {
  RecordReader reader(framed({Bytes{}}));
  auto frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->empty());
}

}  // namespace
}  // namespace quill::qwin
