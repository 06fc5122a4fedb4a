#include "site/proxy_headers.hpp"

#include <array>
#include <vector>

namespace quill::site {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

template <class Visit>
void forEachListItem(std::string_view list, Visit visit) {
  while (true) {
    const auto comma = list.find(',');
    if (auto item = trimmed(list.substr(0, comma)); !item.empty()) visit(item);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

void removeHopByHopHeaders(http::Headers& headers) {
  std::vector<std::string> named;
  for (auto value : headers.values("Connection")) {
    forEachListItem(value, [&](std::string_view item) { named.emplace_back(item); });
  }
  for (const auto& name : named) headers.remove(name);
  for (auto name : kHopByHop) headers.remove(name);
}

bool headerHasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  bool found = false;
  for (auto value : headers.values(name)) {
    forEachListItem(value, [&](std::string_view item) { found = found || http::equalsIgnoringCase(item, token); });
  }
  return found;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace quill::site
