#include "app/domain.hpp"

namespace quill::app {
namespace {

bool isLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The lower-case form, as long as it stays ASCII; anything else could not match the pattern anyway.
std::optional<std::string> lowerAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    // Only two characters outside ASCII lower-case into it by the simple mapping:
    // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE (C4 B0) gives "i", U+212A KELVIN SIGN (E2 84 AA) gives "k".
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC4\xB0")) {
      out += 'i';
      i += 2;
    } else if (rest.starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool matchesPattern(std::string_view domain) {
  const auto dot = domain.find('.');
  if (dot == std::string_view::npos) return false;
  const auto label = domain.substr(0, dot);
  const auto top = domain.substr(dot + 1);
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!isLetter(c) && !isDigit(c) && c != '-') return false;
  }
  if (top.size() < 2 || top.size() > 24) return false;
  for (const char c : top) {
    if (!isLetter(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalizedDomain(std::string_view argument) {
  if (argument.ends_with('.')) argument.remove_suffix(1);
  auto lowered = lowerAscii(argument);
  if (!lowered || !matchesPattern(*lowered)) return std::nullopt;
  return lowered;
}

}  // namespace quill::app
