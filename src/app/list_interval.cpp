/*
 * Turns the text of an environment variable into the pause between list checks, with the default
 * for text it can't use, and keeps the first answer for the life of the process.
 */
#include "app/list_interval.hpp"

#include "base/env.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace quill::app {

std::chrono::nanoseconds parseListInterval(std::string_view seconds) {
  bool negative = false;
  if (!seconds.empty() && (seconds.front() == '+' || seconds.front() == '-')) {
    negative = seconds.front() == '-';
    seconds.remove_prefix(1);
  }
  if (seconds.empty()) return kDefaultListInterval;
  for (char c : seconds) {
    if (c < '0' || c > '9') return kDefaultListInterval;
  }
  std::int64_t count = 0;
  // Only digits are left by now, so the fault to expect here is a count past the signed 64-bit
  // range, such as 9223372036854775808.
  const auto [end, fault] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), count);
  if (fault != std::errc() || end != seconds.data() + seconds.size()) return kDefaultListInterval;
  if (negative || count < 1) return kDefaultListInterval;
  // Above 9223372036 s the nanoseconds no longer fit: the user asked for "practically never", so clamp.
  constexpr std::int64_t kLongestSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // 9223372036 still converts exactly, while 9223372037 would overflow in the conversion to
  // nanoseconds below.
  if (count > kLongestSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(count);
}

std::chrono::nanoseconds configuredListInterval() {
  static const std::chrono::nanoseconds interval = parseListInterval(envOr("QIL_TUNNEL_LIST_SECONDS", ""));
  return interval;
}

}  // namespace quill::app
