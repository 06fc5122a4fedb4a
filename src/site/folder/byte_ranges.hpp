#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::site {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // above zero

  // "bytes 0-9/1000": the Content-Range value for this range of a body of `size` bytes.
  std::string contentRange(std::uint64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// More ranges than this in one request are taken as abuse (each part costs far more to send than to ask
// for) and the whole body is sent instead.
inline constexpr std::size_t kMaxRanges = 100;

struct RangeSelection {
  enum class Outcome {
    whole,          // no usable Range: send everything with 200
    partial,        // send `ranges` with 206
    unsatisfiable,  // no range overlaps the body: 416 with "bytes */size"
    invalid,        // a malformed byte range: 416
  };
  Outcome outcome = Outcome::whole;
  std::vector<ByteRange> ranges;
};

// What a Range header value asks of a body of `size` bytes, after RFC 9110: first-last, first- and -suffix
// ranges, clipped to the body, in the order asked. A unit other than "bytes" is ignored; an empty body,
// ranges that add up to more than the body, or too many ranges give the whole body.
RangeSelection selectRanges(std::string_view header, std::uint64_t size);

}  // namespace quill::site
