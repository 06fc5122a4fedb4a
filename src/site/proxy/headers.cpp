#include "site/proxy/headers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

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

// Every field name of every proxied request passes through here, so the token test is one table look-up.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// A name's bytes in the one spelling that names compare in: lower case, and "-" for "_" when those count alike.
char folded(char c, NameMatch match) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == '_' && match == NameMatch::underscoreAlike) return '-';
  return c;
}

bool sameName(std::string_view a, std::string_view b, NameMatch match) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (folded(a[i], match) != folded(b[i], match)) return false;
  }
  return true;
}

// A name's length as one bit of a set of lengths; the lengths from 63 on share the last bit.
std::uint64_t lengthBit(std::size_t length) { return std::uint64_t{1} << std::min<std::size_t>(length, 63); }

}  // namespace

// The names a "Connection" field lists, looked up by hash: it may list tens of thousands of them.
class HopByHopFields::NameSet {
 public:
  explicit NameSet(NameMatch match) : match_(match) {}

  void insert(std::string_view name) { names_.insert(spelling(name)); }
  bool contains(std::string_view name) const { return names_.contains(spelling(name)); }

 private:
  std::string spelling(std::string_view name) const {
    std::string out(name);
    for (char& c : out) c = folded(c, match_);
    return out;
  }

  NameMatch match_;
  std::unordered_set<std::string> names_;
};

HopByHopFields::HopByHopFields(const http::Headers& headers, NameMatch match,
                               std::span<const std::string_view> alsoRemove)
    : match_(match), alsoRemove_(alsoRemove) {
  for (const auto& field : headers) {
    if (!http::equalsIgnoringCase(field.name, "Connection")) continue;
    forEachListItem(field.value, [&](std::string_view item) {
      if (!named_) named_ = std::make_unique<NameSet>(match);
      named_->insert(item);
      lengths_ |= lengthBit(item.size());
    });
  }
  for (auto name : kHopByHop) lengths_ |= lengthBit(name.size());
  for (auto name : alsoRemove) lengths_ |= lengthBit(name.size());
}

HopByHopFields::~HopByHopFields() = default;

bool HopByHopFields::operator()(const http::Header& field) const {
  // Most fields are through after one look at their length: no name that goes has it.
  if ((lengths_ & lengthBit(field.name.size())) == 0) return false;
  for (auto name : kHopByHop) {
    if (sameName(field.name, name, match_)) return true;
  }
  for (auto name : alsoRemove_) {
    if (sameName(field.name, name, match_)) return true;
  }
  return named_ && named_->contains(field.name);
}

void removeHopByHopHeaders(http::Headers& headers, NameMatch match, std::span<const std::string_view> alsoRemove) {
  const HopByHopFields doomed(headers, match, alsoRemove);
  headers.removeIf([&](const http::Header& field) { return doomed(field); });
}

bool headerHasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  bool found = false;
  for (auto value : headers.values(name)) {
    forEachListItem(value, [&](std::string_view item) { found = found || http::equalsIgnoringCase(item, token); });
  }
  return found;
}

bool lastCodingIsChunked(const http::Headers& headers) {
  std::string_view last;
  for (auto value : headers.values("Transfer-Encoding")) {
    forEachListItem(value, [&](std::string_view item) { last = item; });
  }
  return http::equalsIgnoringCase(last, "chunked");
}

std::string canonicalHeaderName(std::string_view name) {
  // One pass that checks and recases; a name that is no token comes back as it was.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!isTokenChar(c)) return std::string(name);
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
  // One pass over the bytes instead of a search per forbidden byte.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace quill::site
