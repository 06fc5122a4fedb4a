#pragma once

#include "base/error.hpp"
#include "http/request.hpp"

#include <string>
#include <string_view>

namespace quill::http2 {

// Where a request's ":path" goes, taken apart the way the site needs it: the request's own fields, written in
// place rather than built apart and moved in.
struct RequestTarget {
  std::string& escapedPath;  // as sent, up to the first "?"
  std::string& path;         // escapedPath with its %-escapes decoded
  std::string& query;        // after the first "?"
  bool& hasQuery;
};

// The fields of `request` that its ":path" fills.
inline RequestTarget targetOf(http::Request& request) {
  return {request.escapedPath, request.path, request.query, request.hasQuery};
}

// Fails on a malformed %-escape or a control character, which the request is refused for; `into` may then hold
// part of the field.
Result<void> parseRequestTarget(std::string_view pathField, const RequestTarget& into);

}  // namespace quill::http2
