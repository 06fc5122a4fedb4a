#pragma once

#include "http/headers.hpp"

#include <string>
#include <string_view>

namespace quill::site {

// Removes the fields that belong to one connection only: those named in "Connection", then "Connection",
// "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
// "Transfer-Encoding" and "Upgrade".
void removeHopByHopHeaders(http::Headers& headers);

// Whether any value of `name` holds `token` in its comma-separated list (compared without regard to case).
bool headerHasToken(const http::Headers& headers, std::string_view name, std::string_view token);

// The usual spelling of a field name ("x-forwarded-for" -> "X-Forwarded-For"); a name with characters
// outside the token set is left as it is.
std::string canonicalHeaderName(std::string_view name);

// Whether `name` is a valid field name (a non-empty token) and `value` holds no line break or NUL.
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);

}  // namespace quill::site
