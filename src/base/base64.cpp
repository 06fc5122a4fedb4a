/*
 * Converts between bytes and padded base64 text. Encoding takes three bytes at a time. Decoding
 * takes one quantum of up to four symbols per call, through a table built at compile time, and the
 * calling loop carries the offset from each quantum to the next. A fault ends that loop but leaves
 * the bytes gathered so far in the result; the strict variant returns only the fault and drops
 * them.
 */
#include "base/base64.hpp"

#include <array>

namespace quill {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot clash with a symbol's value, since those end at 63.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& entry : map) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr auto kDecodeMap = makeDecodeMap();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

Error corruptAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

struct Quantum {
  std::size_t next = 0;      // where the following quantum starts
  std::size_t produced = 0;  // bytes appended to the output
  std::optional<Error> fault;
};

// Decodes one group of up to four symbols starting at `at`, appending its bytes to `out`.
Quantum decodeQuantum(std::string_view src, std::size_t at, Bytes& out) {
  std::array<std::uint8_t, 4> symbols{};
  std::size_t count = 4;
  std::size_t si = at;
  std::optional<Error> fault;
  for (std::size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // Reached when only line breaks were left: no symbols and no fault, so a trailing line feed
      // ends the text cleanly.
      if (j == 0) return {si, 0, std::nullopt};
      // With padding required, a quantum cut short by the end is malformed.
      return {si, 0, corruptAt(si - j)};
    }
    const char in = src[si++];
    const std::uint8_t value = kDecodeMap[static_cast<unsigned char>(in)];
    if (value != kInvalid) {
      symbols[j] = value;
      continue;
    }
    if (isLineBreak(in)) {
      // Cancels the loop's increment, so a line break uses up no symbol slot. At j = 0 the
      // unsigned index wraps round and the increment brings it back to 0.
      --j;
      continue;
    }
    if (in != '=') return {si, 0, corruptAt(si - 1)};
    // Padding: only after two or three symbols, and "==" after two.
    if (j < 2) return {si, 0, corruptAt(si - 1)};
    if (j == 2) {
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si == src.size()) return {si, 0, corruptAt(src.size())};
      if (src[si] != '=') return {si, 0, corruptAt(si - 1)};
      ++si;
    }
    while (si < src.size() && isLineBreak(src[si])) ++si;
    // The fault is only noted, not returned, so this quantum's bytes still reach the output: TQ==x
    // yields 0x4d and a fault at byte 4.
    if (si < src.size()) fault = corruptAt(si);  // anything after the padding
    count = j;
    break;
  }
  const std::uint32_t value = (std::uint32_t{symbols[0]} << 18) | (std::uint32_t{symbols[1]} << 12) |
                              (std::uint32_t{symbols[2]} << 6) | std::uint32_t{symbols[3]};
  const std::uint8_t decoded[3] = {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value)};
  // Symbols carry six bits each, so 4, 3 or 2 of them give 3, 2 or 1 whole bytes. Slots that
  // padding left unfilled are still zero.
  out.insert(out.end(), decoded, decoded + (count - 1));
  return {si, count - 1, std::move(fault)};
}

}  // namespace

std::string encodeBase64(ByteView bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain and the missing ones count as zero bits. A lone 0x4d becomes TQ==,
    // while two bytes fill a third symbol and need one padding sign.
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Base64Decoding decodeBase64Partial(std::string_view text) {
  Base64Decoding result;
  result.bytes.reserve(text.size() / 4 * 3 + 3);
  std::size_t at = 0;
  while (at < text.size()) {
    Quantum q = decodeQuantum(text, at, result.bytes);
    if (q.fault) {
      result.fault = std::move(q.fault);
      return result;
    }
    if (q.next == at) break;
    at = q.next;
  }
  return result;
}

Result<Bytes> decodeBase64(std::string_view text) {
  auto decoded = decodeBase64Partial(text);
  if (decoded.fault) return *decoded.fault;
  return std::move(decoded.bytes);
}

}  // namespace quill
