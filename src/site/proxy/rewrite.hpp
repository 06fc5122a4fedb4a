#pragma once

#include "base/error.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "site/proxy/target_url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quill::site {

// The copy of a visitor's request that goes to the local server.
struct OutgoingRequest {
  std::string method;
  std::string url;     // the target's scheme and host with `target`
  std::string target;  // the request line's target: escaped path, then "?" and the query when there is one
  std::string host;    // the Host the local server sees: the target's host and port
  http::Headers headers;  // everything else to send, names in their usual spelling; no Host, no Content-Length
};

// The target of a proxy with the forms every request's copy takes from it, escaped once rather than per request.
struct RewriteTarget {
  RewriteTarget(TargetUrl target);  // implicit, so that a one-off rewrite may name the URL itself

  TargetUrl url;
  std::string escapedHost;
  std::string escapedPath;
  std::string origin;  // scheme, "://" and the escaped host
};

// The outgoing copy of `request` for a proxy to `target`: hop-by-hop fields removed ("Te: trailers" kept),
// the visitor's forwarding fields replaced by our own (both kinds also when spelt with "_" for "-"), the query
// cleaned, the path joined to the target's and the queries merged. A method or field that cannot be sent as it
// is fails the request.
Result<OutgoingRequest> rewriteRequest(const http::Request& request, const RewriteTarget& target);

// The escaped path with its dot segments removed (RFC 3986, 5.2.4), so that a request cannot climb above the
// target's path once the two are joined. A dot may be escaped ("%2e", "%2E"), and an escaped slash ("%2F",
// "%2f") separates segments here as "/" does, since common servers decode it before they resolve the dots.
// Other segments and separators are kept as written.
std::string removeDotSegments(std::string_view escapedPath);

// The target's path followed by the request's, with exactly one "/" between them; both in escaped form.
std::string joinPaths(std::string_view targetPath, std::string_view requestPath);

// The target's query, "&" and the request's when both have one, else whichever is not empty.
std::string mergeQueries(std::string_view targetQuery, std::string_view requestQuery);

// The host of a "host:port" address ("[::1]:80" gives "::1"); nothing when it has no port part.
std::optional<std::string> hostOfAddress(std::string_view address);

}  // namespace quill::site
