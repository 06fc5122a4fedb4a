#include "app/status_lines.hpp"

#include <cstdio>

namespace quill::app {
namespace {

std::string escapedByte(unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  return text;
}

// The reason is the gateway's text. Printable text passes unchanged; control characters (C0, DEL, and C1 as
// UTF-8) are shown as escapes, so that a reason can neither break the status line nor drive the terminal.
std::string printableReason(std::string_view reason) {
  std::string out;
  out.reserve(reason.size());
  for (std::size_t i = 0; i < reason.size(); ++i) {
    const auto byte = static_cast<unsigned char>(reason[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out += escapedByte(byte);
    } else if (byte == 0xc2 && i + 1 < reason.size() && static_cast<unsigned char>(reason[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(reason[i + 1]) <= 0x9f) {
      out += escapedByte(byte);
      out += escapedByte(static_cast<unsigned char>(reason[++i]));
    } else {
      out += reason[i];
    }
  }
  return out;
}

}  // namespace

std::string liveLine(std::string_view domain) {
  std::string line = "Live: qwin://";
  line.append(domain);
  line += " is served from this computer. Leave this running; Ctrl+C stops it.";
  return line;
}

std::string_view droppedLine() { return "The connection to the Quillmere web dropped. Reconnecting\xE2\x80\xA6"; }

std::string refusalLine(std::string_view reason) {
  return "The Quillmere web refused this computer: " + printableReason(reason);
}

}  // namespace quill::app
