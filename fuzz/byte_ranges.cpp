// Range header values on bodies of every size (the first byte picks the size: small ones, and some near 2^64):
// the selection only ever names bytes of the body, each range at least one byte, no more of them than the limit
// and no more bytes in all than the body holds; 416 only for a body with bytes in it; and each Content-Range it
// would send reads back as the range it came from.

#include "site/folder/byte_ranges.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

using quill::site::ByteRange;
using quill::site::RangeSelection;

// "bytes first-last/size" read back.
bool readsBackAs(const std::string& value, const ByteRange& range, std::uint64_t size) {
  std::uint64_t first = 0, last = 0, total = 0;
  const char* at = value.data() + 6;
  const char* end = value.data() + value.size();
  if (value.rfind("bytes ", 0) != 0) return false;
  auto read = [&](std::uint64_t& number, char next) {
    auto [stop, fault] = std::from_chars(at, end, number);
    if (fault != std::errc()) return false;
    at = stop;
    if (next == 0) return at == end;
    if (at == end || *at != next) return false;
    ++at;
    return true;
  };
  return read(first, '-') && read(last, '/') && read(total, 0) && first == range.start &&
         last == range.start + range.length - 1 && total == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint8_t pick = data[0];
  const std::uint64_t bodySize = pick < 200 ? pick : pick < 250 ? std::uint64_t{1} << (pick - 200 + 14) : kMax - (255 - pick);
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);

  const RangeSelection selection = quill::site::selectRanges(header, bodySize);
  using Outcome = RangeSelection::Outcome;
  if (selection.outcome != Outcome::partial) {
    if (!selection.ranges.empty()) std::abort();
    if (selection.outcome == Outcome::unsatisfiable && bodySize == 0) std::abort();
    if (header.empty() && selection.outcome != Outcome::whole) std::abort();
    return 0;
  }
  if (selection.ranges.empty() || selection.ranges.size() > quill::site::kMaxRanges) std::abort();
  std::uint64_t total = 0;
  for (const ByteRange& range : selection.ranges) {
    if (range.length == 0 || range.start >= bodySize || range.length > bodySize - range.start) std::abort();
    if (range.length > bodySize - total) std::abort();
    total += range.length;
    if (!readsBackAs(range.contentRange(bodySize), range, bodySize)) std::abort();
  }
  return 0;
}
