/*
 * Checks how a Range header and a body size turn into the ranges to send. selectRanges gives an
 * outcome and a list of ranges, and in these cases the list is filled only for a partial answer.
 * The other outcomes stand for the whole body, a malformed header, and ranges that all miss the
 * body.
 */
#include "site/folder/byte_ranges.hpp"

#include <gtest/gtest.h>

namespace quill::site {
namespace {

using Outcome = RangeSelection::Outcome;

TEST(ByteRanges, SelectsAfterTheRules) {
  struct Case {
    std::string header;
    std::uint64_t size;
    Outcome outcome;
    std::vector<ByteRange> ranges;
  };
  // Ranges are start and length, so 95-200 of 100 bytes is cut to {95, 5}. The very long numbers
  // don't fit in 64 bits and still count as beyond the end, not as malformed.
  const Case cases[] = {
      {"", 100, Outcome::whole, {}},
      {"bytes=0-9", 100, Outcome::partial, {{0, 10}}},
      {"bytes=90-", 100, Outcome::partial, {{90, 10}}},
      {"bytes=-10", 100, Outcome::partial, {{90, 10}}},
      {"bytes=-500", 100, Outcome::partial, {{0, 100}}},
      {"bytes=95-200", 100, Outcome::partial, {{95, 5}}},
      {"bytes=0-99999999999999999999999", 100, Outcome::partial, {{0, 100}}},
      {"Bytes= 0-1 , 5-6,", 100, Outcome::partial, {{0, 2}, {5, 2}}},
      {"bytes=0-1,200-300", 100, Outcome::partial, {{0, 2}}},
      // Nothing overlaps: 416 with the size.
      {"bytes=100-", 100, Outcome::unsatisfiable, {}},
      {"bytes=-0", 100, Outcome::unsatisfiable, {}},
      {"bytes=99999999999999999999999-", 100, Outcome::unsatisfiable, {}},
      // Malformed.
      {"bytes=5-3", 100, Outcome::invalid, {}},
      {"bytes=abc", 100, Outcome::invalid, {}},
      {"bytes=-", 100, Outcome::invalid, {}},
      {"bytes=+1-2", 100, Outcome::invalid, {}},
      {"bytes=1--2", 100, Outcome::invalid, {}},
      {"0-9", 100, Outcome::invalid, {}},
      // Ignored: another unit, an empty body, ranges adding up to more than the body.
      {"items=0-9", 100, Outcome::whole, {}},
      {"bytes=0-9", 0, Outcome::whole, {}},
      {"bytes=-5", 0, Outcome::whole, {}},
      {"bytes=0-,0-", 100, Outcome::whole, {}},
      {"bytes=,", 100, Outcome::whole, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    const auto selection = selectRanges(c.header, c.size);
    EXPECT_EQ(selection.outcome, c.outcome);
    EXPECT_EQ(selection.ranges, c.ranges);
  }
}

TEST(ByteRanges, TooManyRangesGiveTheWholeBody) {
  std::string header = "bytes=";
  // The <= makes one range too many. With a limit of 2 the header would list 0-0,1-1,2-2, and the
  // cut below would leave 0-0,1-1, which is just the limit.
  for (std::size_t i = 0; i <= kMaxRanges; ++i) header += std::to_string(i) + "-" + std::to_string(i) + ",";
  EXPECT_EQ(selectRanges(header, 100000).outcome, Outcome::whole);
  header.resize(header.rfind(std::to_string(kMaxRanges) + "-"));
  EXPECT_EQ(selectRanges(header, 100000).ranges.size(), kMaxRanges);
}

TEST(ByteRanges, NamesTheRangeForContentRange) {
  // The last position is inclusive: 0 + 10 - 1 = 9. The extra parentheses keep the macro from
  // splitting its arguments at the comma in the braces.
  EXPECT_EQ((ByteRange{0, 10}.contentRange(100)), "bytes 0-9/100");
  EXPECT_EQ((ByteRange{99, 1}.contentRange(100)), "bytes 99-99/100");
}

}  // namespace
}  // namespace quill::site
