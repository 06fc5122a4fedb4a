#include "site/folder/byte_ranges.hpp"

#include <limits>
#include <optional>

namespace quill::site {
namespace {

using Outcome = RangeSelection::Outcome;

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

struct Position {
  std::uint64_t value = 0;
  bool overflowed = false;  // more than 64 bits: beyond any body
};

// Decimal digits only (no sign, no space inside).
std::optional<Position> position(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Position result;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result.value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      result.overflowed = true;
    } else {
      result.value = result.value * 10 + digit;
    }
  }
  if (result.overflowed) result.value = std::numeric_limits<std::uint64_t>::max();
  return result;
}

bool startsWithUnit(std::string_view header) {
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != unit[i]) return false;
  }
  return true;
}

}  // namespace

std::string ByteRange::contentRange(std::uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

RangeSelection selectRanges(std::string_view header, std::uint64_t size) {
  RangeSelection selection;
  if (header.empty()) return selection;
  if (!startsWithUnit(header)) {
    // A Range in a unit this server does not know is ignored rather than refused.
    if (header.find('=') != std::string_view::npos) return selection;
    selection.outcome = Outcome::invalid;
    return selection;
  }
  std::string_view rest = header.substr(6);
  bool noOverlap = false;
  std::uint64_t total = 0;
  bool tooLarge = false;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view spec = trimmed(rest.substr(0, comma));
    if (!spec.empty()) {
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return {Outcome::invalid, {}};
      const std::string_view first = trimmed(spec.substr(0, dash));
      const std::string_view last = trimmed(spec.substr(dash + 1));
      ByteRange range;
      if (first.empty()) {
        const auto suffix = position(last);
        if (!suffix) return {Outcome::invalid, {}};
        const std::uint64_t length = std::min(suffix->value, size);
        // "-0" and any suffix of an empty body select nothing.
        if (length == 0) {
          noOverlap = true;
        } else {
          range = {size - length, length};
        }
      } else {
        const auto start = position(first);
        if (!start) return {Outcome::invalid, {}};
        if (start->value >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          range = {start->value, size - start->value};
        } else {
          const auto end = position(last);
          if (!end || end->value < start->value) return {Outcome::invalid, {}};
          range = {start->value, std::min(end->value, size - 1) - start->value + 1};
        }
      }
      if (range.length > 0) {
        selection.ranges.push_back(range);
        // Ranges are clipped to the body, so `total` never passes `size`.
        if (range.length > size - total) {
          tooLarge = true;
        } else {
          total += range.length;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (selection.ranges.empty()) {
    if (noOverlap && size > 0) return {Outcome::unsatisfiable, {}};
    return {};  // only empty items, or an empty body: nothing to select from, so send it whole
  }
  // Overlapping ranges that add up to more than the body are a client's mistake or an attack.
  if (tooLarge || selection.ranges.size() > kMaxRanges) return {};
  selection.outcome = Outcome::partial;
  return selection;
}

}  // namespace quill::site
