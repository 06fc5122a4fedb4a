/*
 * Splits a request's path field at the first "?" and decodes the %-escapes before it, writing into
 * strings the caller owns. A field with nothing to split, decode or refuse is copied whole to both
 * path strings; the rest pass the control check, the split and the decoding, in that order.
 */
#include "http2/request_target.hpp"

#include "base/byte_lanes.hpp"
#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace quill::http2 {
namespace {

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

Result<void> parseRequestTarget(std::string_view pathField, const RequestTarget& into) {
  // Most paths hold no escape, no query and no control character: one scan tells, and the path is taken whole.
  if (pathField.size() >= 8 &&
      !lanes::anyByte(pathField.data(), pathField.size(),
                      [](lanes::Lanes bytes) { return lanes::controls(bytes) | (bytes == '%') | (bytes == '?'); })) {
    copyInto(into.escapedPath, pathField);
    copyInto(into.path, pathField);
    into.query.clear();
    into.hasQuery = false;
    return {};
  }
  for (char c : pathField) {
    if (isControl(c)) return Error("http2: control character in the request path");
  }
  std::string_view escaped = pathField;
  into.hasQuery = false;
  into.query.clear();
  // Splitting before decoding keeps an escaped "%3F" in the path as a plain "?". A bare trailing
  // "?" leaves the query empty but sets `hasQuery`.
  if (auto mark = pathField.find('?'); mark != std::string_view::npos) {
    escaped = pathField.substr(0, mark);
    into.query.append(pathField.substr(mark + 1));
    into.hasQuery = true;
  }
  copyInto(into.escapedPath, escaped);
  std::string& path = into.path;
  path.clear();
  path.reserve(escaped.size());
  // Runs without escapes go over whole.
  for (std::size_t from = 0;;) {
    const auto mark = escaped.find('%', from);
    path.append(escaped.substr(from, mark == std::string_view::npos ? mark : mark - from));
    if (mark == std::string_view::npos) break;
    // Both digits must lie inside `escaped`: in "/a%4" `mark` is 2 and the size 4, so the escape
    // is refused. "%41" gives 4 * 16 + 1 = 65, an "A".
    int high = mark + 2 < escaped.size() ? hexDigitValue(escaped[mark + 1]) : -1;
    int low = high >= 0 ? hexDigitValue(escaped[mark + 2]) : -1;
    if (low < 0) return Error("http2: malformed escape in the request path");
    path += static_cast<char>(high * 16 + low);
    from = mark + 3;
  }
  return {};
}

}  // namespace quill::http2
