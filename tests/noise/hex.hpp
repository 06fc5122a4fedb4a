/*
 * Turns bytes into lower-case hex and back, so tests can compare binary values as readable text.
 */
#pragma once

#include "base/bytes.hpp"

#include <string>
#include <string_view>

namespace quill::noise::test {

inline std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

// Takes digits of either case, as `| 0x20` folds letters: "4F" gives 4 << 4 | 15 = 0x4f. The text
// must hold hex digits alone.
inline Bytes unhex(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return bytes;
}

}  // namespace quill::noise::test
