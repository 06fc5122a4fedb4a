#include "base/quote.hpp"

#include "base/printable.hpp"

#include <cstdint>
#include <cstdio>

namespace quill {
namespace {

// The format must take exactly one unsigned value; the longest result here, \U with eight digits,
// fits the buffer.
void appendHex(std::string& out, const char* format, std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

// Length of a valid UTF-8 sequence at the start of `text` and its code point, or 0 if invalid.
std::size_t utf8Sequence(std::string_view text, std::uint32_t& code) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || b0 >= 0xF8 || text.size() < length) return 0;
  // Keeps the lead byte's payload bits: for C3 A9 the mask is 0x1F, leaving 3, and the next byte
  // makes it 0xE9.
  code = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // The smallest code point each length may encode. It rejects overlong forms: C0 80 decodes to 0,
  // below 0x80.
  const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x%02x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t length = utf8Sequence(text, code);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes right behind it: E2 followed by A gives
      // \xe2 and then a plain A.
      appendHex(out, "\\x%02x", c);
      text.remove_prefix(1);
    } else if (isPrintable(code)) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    } else {
      appendHex(out, code > 0xFFFF ? "\\U%08x" : "\\u%04x", code);
      text.remove_prefix(length);
    }
  }
  out += '"';
  return out;
}

}  // namespace quill
