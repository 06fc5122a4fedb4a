/*
 * Keeps one signed 64-bit number as text in a small file in the settings folder. A read takes the
 * whole file, strips the white space around the text and parses it strictly; a failure on the way
 * gives 0 rather than an error. A write goes through an atomic replacement of the file. The two
 * sides share nothing but the file name, and nothing is cached, so a read sees the file as it then
 * stands.
 */
#include "zone/list_floor.hpp"

#include "platform/whole_file.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

namespace quill::zone {
namespace {

constexpr std::string_view kFloorFile = "zone.floor";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// An optional sign, then decimal digits; anything else gives 0, and a number beyond 64 bits its nearest limit.
std::int64_t parseFloor(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // 2^63, the magnitude of the lowest 64-bit value and one more than the highest, so the digits
  // are gathered unsigned.
  constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // Keep reading after saturating: a letter further on still makes the whole text no number.
    if (magnitude <= (kMagnitudeLimit - (c - '0')) / 10) magnitude = magnitude * 10 + (c - '0');
    else magnitude = kMagnitudeLimit;
  }
  if (negative) {
    // The minimum is named outright: its magnitude has no positive counterpart, so negating it
    // would overflow.
    return magnitude >= kMagnitudeLimit ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude >= kMagnitudeLimit ? std::numeric_limits<std::int64_t>::max()
                                      : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::int64_t readListFloor(const std::filesystem::path& settingsFolder) {
  std::ifstream file(settingsFolder / kFloorFile, std::ios::binary);
  if (!file) return 0;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return 0;
  return parseFloor(trimmed(text));
}

bool writeListFloor(const std::filesystem::path& settingsFolder, std::int64_t floor) {
  return platform::replaceFileAtomically(settingsFolder / kFloorFile, std::to_string(floor)).has_value();
}

}  // namespace quill::zone
