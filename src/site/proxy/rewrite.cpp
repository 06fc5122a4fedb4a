#include "site/proxy/rewrite.hpp"

#include "site/proxy/headers.hpp"
#include "site/proxy/query.hpp"

#include <array>
#include <utility>
#include <vector>

namespace quill::site {
namespace {

// Fields the transport writes itself from the request, never from the visitor's copy.
constexpr std::array<std::string_view, 2> kTransportFields = {"Host", "Content-Length"};

constexpr std::array<std::string_view, 4> kForwardingFields = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                               "X-Forwarded-Proto"};

// The length of the separator at the start of `text`: "/" or an escaped slash; 0 for none.
std::size_t separatorAt(std::string_view text) {
  if (text.starts_with('/')) return 1;
  if (text.size() >= 3 && text[0] == '%' && text[1] == '2' && (text[2] == 'F' || text[2] == 'f')) return 3;
  return 0;
}

// The length of the dot at the start of `text`: "." or an escaped one; 0 for none.
std::size_t dotAt(std::string_view text) {
  if (text.starts_with('.')) return 1;
  if (text.size() >= 3 && text[0] == '%' && text[1] == '2' && (text[2] == 'E' || text[2] == 'e')) return 3;
  return 0;
}

// How many dots a segment is made of alone: 1 for ".", 2 for "..", else 0.
int dotSegment(std::string_view segment) {
  const std::size_t first = dotAt(segment);
  if (first == 0) return 0;
  if (first == segment.size()) return 1;
  const std::size_t second = dotAt(segment.substr(first));
  return second != 0 && first + second == segment.size() ? 2 : 0;
}

// Whether a segment may begin with a dot: most paths have none, and are passed on untouched.
bool mayHoldDotSegments(std::string_view path) {
  return path.starts_with('.') || path.find("/.") != std::string_view::npos || path.find('%') != std::string_view::npos;
}

}  // namespace

std::string removeDotSegments(std::string_view escapedPath) {
  // Each piece is a separator (empty only at the start of a relative path) and the segment after it.
  struct Piece {
    std::string_view separator;
    std::string_view segment;
  };
  std::vector<Piece> kept;
  bool dropNextSeparator = false;  // a leading "./" or "../" of a relative path goes whole
  std::string_view rest = escapedPath;
  while (!rest.empty()) {
    const std::size_t separatorLength = separatorAt(rest);
    std::string_view separator = rest.substr(0, separatorLength);
    rest.remove_prefix(separatorLength);
    std::size_t end = 0;
    while (end < rest.size() && separatorAt(rest.substr(end)) == 0) ++end;
    const std::string_view segment = rest.substr(0, end);
    rest.remove_prefix(end);
    if (std::exchange(dropNextSeparator, false)) separator = {};

    const int dots = dotSegment(segment);
    if (dots == 0) {
      kept.push_back({separator, segment});
    } else if (separator.empty()) {
      dropNextSeparator = true;
    } else {
      if (dots == 2 && !kept.empty()) kept.pop_back();
      // A path that ends in a dot segment ends with its separator, as a folder's does.
      if (rest.empty()) kept.push_back({separator, {}});
    }
  }

  std::string out;
  out.reserve(escapedPath.size());
  for (const auto& piece : kept) out.append(piece.separator).append(piece.segment);
  // An absolute path stays one, whichever separator now comes first.
  if (escapedPath.starts_with('/') && !out.starts_with('/')) {
    if (const std::size_t first = separatorAt(out); first != 0) out.erase(0, first);
    out.insert(out.begin(), '/');
  }
  return out;
}

std::string joinPaths(std::string_view targetPath, std::string_view requestPath) {
  const bool targetSlash = targetPath.ends_with('/');
  const bool requestSlash = requestPath.starts_with('/');
  if (targetSlash && requestSlash) return std::string(targetPath) + std::string(requestPath.substr(1));
  if (!targetSlash && !requestSlash) return std::string(targetPath) + "/" + std::string(requestPath);
  return std::string(targetPath) + std::string(requestPath);
}

std::string mergeQueries(std::string_view targetQuery, std::string_view requestQuery) {
  if (targetQuery.empty() || requestQuery.empty()) return std::string(targetQuery) + std::string(requestQuery);
  return std::string(targetQuery) + "&" + std::string(requestQuery);
}

std::optional<std::string> hostOfAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

RewriteTarget::RewriteTarget(TargetUrl target)
    : url(std::move(target)),
      escapedHost(url.escapedHost()),
      escapedPath(url.escapedPath()),
      origin(url.scheme + "://" + escapedHost) {}

Result<OutgoingRequest> rewriteRequest(const http::Request& request, const RewriteTarget& target) {
  if (!validHeaderName(request.method)) return Error("invalid method " + request.method);

  OutgoingRequest out;
  out.method = request.method;

  // The escaped forms on both sides: the join keeps every escape the visitor or the user wrote, and
  // gives the plain join whenever neither wrote one.
  std::string withoutDots;
  std::string_view requestPath = request.escapedPath;
  if (mayHoldDotSegments(requestPath)) {
    withoutDots = removeDotSegments(requestPath);
    requestPath = withoutDots;
  }
  std::string pathAndQuery = joinPaths(target.escapedPath, requestPath);
  const std::string query = mergeQueries(target.url.rawQuery, cleanQuery(request.query));
  // A "?" with nothing after it is kept as the visitor sent it; a query that cleaning emptied goes with its "?".
  const bool sentEmptyQuery = request.hasQuery && request.query.empty();
  if (!query.empty() || sentEmptyQuery) pathAndQuery += "?" + query;
  for (char c : pathAndQuery) {
    // What would split or end the request line is refused, whatever let it through before.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Error("invalid request target");
  }
  out.target = std::move(pathAndQuery);
  out.host = target.escapedHost;
  out.url = target.origin + out.target;

  // The visitor's fields in one pass, in their order, less the hop-by-hop ones and the visitor's own forwarding
  // fields (each also in its spelling with "_"), and less those the transport writes; ours follow.
  const auto& headers = request.headers;
  const bool wantsTrailers = headerHasToken(headers, "Te", "trailers");
  const HopByHopFields hopByHop(headers, NameMatch::underscoreAlike, kForwardingFields);
  const auto transportWrites = [](std::string_view name) {
    for (auto field : kTransportFields) {
      if (http::equalsIgnoringCase(name, field)) return true;
    }
    return false;
  };
  out.headers.reserve(headers.size() + 4);
  const auto add = [&](std::string_view name, std::string_view value) -> Result<void> {
    if (!validHeaderName(name)) return Error("invalid header field name " + std::string(name));
    if (!validHeaderValue(value)) return Error("invalid header field value for " + std::string(name));
    out.headers.add(canonicalHeaderName(name), value);
    return {};
  };
  for (const auto& field : headers) {
    if (hopByHop(field) || transportWrites(field.name)) continue;
    if (auto added = add(field.name, field.value); !added) return added.error();
  }
  if (wantsTrailers) out.headers.add("Te", "trailers");
  if (auto client = hostOfAddress(request.remoteAddress)) out.headers.add("X-Forwarded-For", std::move(*client));
  if (auto added = add("X-Forwarded-Host", request.authority); !added) return added.error();
  out.headers.add("X-Forwarded-Proto", "https");
  return out;
}

}  // namespace quill::site
