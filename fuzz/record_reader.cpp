// The record reader fed arbitrary bytes in arbitrary pieces, part of them handed over as already read: it must
// cut the same frames as a plain walk over the whole input and keep exactly the incomplete rest.

#include "qwin/record_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill;
  if (size < 3) return 0;
  // The first bytes steer the piece sizes and how much counts as read before the reader existed.
  std::uint32_t seed = data[0] | (data[1] << 8);
  const std::size_t alreadyRead = std::min<std::size_t>(data[2] * 37u, size - 3);
  const ByteView wire(data + 3, size - 3);

  std::vector<Bytes> expected;
  std::size_t at = 0;
  while (wire.size() - at >= 2) {
    const std::size_t length = getU16(wire.data() + at);
    if (wire.size() - at - 2 < length) break;
    expected.emplace_back(wire.begin() + at + 2, wire.begin() + at + 2 + length);
    at += 2 + length;
  }

  qwin::RecordReader reader(wire.first(alreadyRead));
  std::vector<Bytes> frames;
  ByteView rest = wire.subspan(alreadyRead);
  for (;;) {
    while (auto frame = reader.next()) frames.push_back(std::move(*frame));
    if (rest.empty()) break;
    auto space = reader.space();
    if (space.empty()) std::abort();
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min({space.size(), rest.size(), std::size_t{1} + (seed >> 16) % 9000});
    std::memcpy(space.data(), rest.data(), piece);
    reader.received(piece);
    rest = rest.subspan(piece);
  }
  if (frames != expected) std::abort();
  if (!reader.inFrame()) {
    const ByteView left = reader.buffered();
    if (left.size() != wire.size() - at || !std::equal(left.begin(), left.end(), wire.begin() + at)) std::abort();
  }
  return 0;
}
