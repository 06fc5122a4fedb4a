#include "base/printable.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace quill {
namespace {

#include "base/printable_ranges.inc"

// Whether `code` lies in one of the sorted, disjoint [first, last] ranges.
template <class Range, std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t code) {
  // The first range that ends at or after `code`; it holds `code` when it starts at or before it.
  const auto* found = std::lower_bound(std::begin(ranges), std::end(ranges), code,
                                       [](const Range& range, char32_t value) { return range[1] < value; });
  return found != std::end(ranges) && (*found)[0] <= code;
}

}  // namespace

bool isPrintable(char32_t code) {
  if (code < 0x80) return code >= 0x20 && code < 0x7F;
  if (code <= 0xFFFF) return inRanges(kPrintableBasic, code);
  return inRanges(kPrintableSupplementary, code);
}

}  // namespace quill
