#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quill::lanes {

// Sixteen bytes side by side (SSE2 on x86-64, through GCC's and Clang's vector extensions), for the scans that
// every request and every answer goes through. A comparison gives a lane of all ones where it holds.
using Lanes = unsigned char __attribute__((vector_size(16)));
using Mask = decltype(std::declval<Lanes>() < std::declval<Lanes>());

inline bool all(Mask mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

inline bool any(Mask mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The bytes of a text of 8 bytes or more as 16 lanes, 16 from `at`: its last 16 when `at` is past that, or,
// for a text shorter than 16, its first and its last 8 (which overlap).
inline Lanes load(const char* text, std::size_t length, std::size_t at) {
  Lanes lanes;
  if (length >= 16) {
    std::memcpy(&lanes, text + std::min(at, length - 16), 16);
  } else {
    std::memcpy(&lanes, text, 8);
    std::memcpy(reinterpret_cast<char*>(&lanes) + 8, text + length - 8, 8);
  }
  return lanes;
}

// Control characters (tab among them) and DEL.
inline Mask controls(Lanes lanes) { return (lanes < 0x20) | (lanes == 0x7f); }

// Whether `test` holds for any byte of a text of 8 bytes or more.
template <class Test>
bool anyByte(const char* text, std::size_t length, Test test) {
  bool found = false;
  for (std::size_t at = 0; at < length; at += 16) found |= any(test(load(text, length, at)));
  return found;
}

}  // namespace quill::lanes
