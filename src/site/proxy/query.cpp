#include "site/proxy/query.hpp"

#include "base/hex.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace quill::site {
namespace {

bool isClean(std::string_view query) {
  for (std::size_t i = 0; i < query.size();) {
    if (query[i] == ';') return false;
    if (query[i] == '%') {
      if (i + 2 >= query.size() || hexDigitValue(query[i + 1]) < 0 || hexDigitValue(query[i + 2]) < 0) return false;
      i += 3;
    } else {
      ++i;
    }
  }
  return true;
}

// A query component decoded: "+" is a space, "%XX" a byte; a broken escape makes it unparsable.
std::optional<std::string> unescapeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Letters, digits and "-_.~" stay; a space becomes "+"; every other byte is escaped.
std::string escapeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string cleanQuery(std::string_view query) {
  if (isClean(query)) return std::string(query);

  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty() || item.find(';') != std::string_view::npos) continue;
    const auto equals = item.find('=');
    auto name = unescapeComponent(item.substr(0, equals));
    auto value = unescapeComponent(equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1));
    if (!name || !value) continue;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += escapeComponent(name);
    out += '=';
    out += escapeComponent(value);
  }
  return out;
}

}  // namespace quill::site
