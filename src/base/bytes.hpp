#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The view borrows the text's storage and must not outlive it.
inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Makes `to` a copy of `text`, keeping its room. Appended to the emptied string: assign's general path, which
// allows for `text` lying inside `to`, costs about twice as much, and these copies are made for every field of
// every request.
inline void copyInto(std::string& to, std::string_view text) {
  to.clear();
  to.append(text);
}

inline Bytes toBytes(std::string_view text) {
  auto view = asBytes(text);
  return {view.begin(), view.end()};
}

inline void putU16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Needs two readable bytes at `at`; 0x01, 0x02 gives 258.
inline std::uint16_t getU16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

}  // namespace quill
