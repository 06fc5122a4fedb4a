/*
 * Builds the HTTP/2 field list for a visitor's request: first the four pseudo-header fields, then
 * the request's own fields, less those that concern one hop. The constructor does the work in two
 * passes, first storing the strings in pairs_ and then pointing nv_ at them, so pairs_ must not
 * change afterwards.
 */
#include "standin/forwarded_fields.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace quill::standin {
namespace {

constexpr std::array<std::string_view, 8> kConnectionFields = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host", "expect", "http2-settings",
};

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The field names a Connection header lists: they belong to that hop only.
std::vector<std::string> namedByConnection(const http::Headers& headers) {
  // For "close, X-Trace" the result is {"close","x-trace"}. Empty items between commas are
  // skipped, and the lower case lets the caller compare names directly.
  std::vector<std::string> names;
  for (auto value : headers.values("connection")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      auto name = trimmed(value.substr(0, comma));
      if (!name.empty()) names.push_back(lowerCase(name));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return names;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

ForwardedFields::ForwardedFields(const http::Request& request, std::string_view domain) {
  std::string path = request.escapedPath.empty() ? std::string("/") : request.escapedPath;
  // hasQuery is tested rather than the text, so "/a?" keeps its question mark.
  if (request.hasQuery) path += "?" + request.query;
  // HTTP/2 requires pseudo-header fields to come before the regular ones, so these four go in
  // first.
  pairs_.emplace_back(":method", request.method);
  pairs_.emplace_back(":scheme", "https");
  pairs_.emplace_back(":authority", std::string(domain));
  pairs_.emplace_back(":path", std::move(path));

  const auto hopOnly = namedByConnection(request.headers);
  for (const auto& header : request.headers) {
    std::string name = lowerCase(header.name);
    if (std::find(kConnectionFields.begin(), kConnectionFields.end(), name) != kConnectionFields.end()) continue;
    if (std::find(hopOnly.begin(), hopOnly.end(), name) != hopOnly.end()) continue;
    if (name == "te" && lowerCase(trimmed(header.value)) != "trailers") continue;
    pairs_.emplace_back(std::move(name), header.value);
  }
  // Pointers are taken only once pairs_ is complete: a growing vector moves its strings, and
  // pointers to short texts held inside the string object itself would dangle.
  nv_.reserve(pairs_.size());
  for (const auto& [name, value] : pairs_) nv_.push_back(field(name, value));
}

}  // namespace quill::standin
