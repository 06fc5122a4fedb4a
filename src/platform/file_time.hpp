#pragma once

#include <chrono>
#include <cstdint>

namespace quill::platform {

// A file's modification time given as whole seconds since 1970 and a part of a second in nanoseconds (of either
// sign). A time point counts nanoseconds in 64 bits and holds only the years 1678 to 2261; a file dated outside
// them (a clock set wrong, an archive's made-up date) has no time a time point can hold, and converting it would
// overflow into some other date. Such a time counts as unknown: the epoch, as for a file with no time at all.
inline std::chrono::system_clock::time_point fileTime(std::int64_t seconds, std::int64_t nanoseconds) {
  using Duration = std::chrono::system_clock::duration;
  // One second inside the limits, so that the part of a second cannot push it over.
  constexpr std::int64_t kLongest = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  if (seconds > kLongest || seconds < -kLongest) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace quill::platform
