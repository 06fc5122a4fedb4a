#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace quill::http2 {

// A request's ":path" taken apart the way the site needs it.
struct RequestTarget {
  std::string escapedPath;  // as sent, up to the first "?"
  std::string path;         // escapedPath with its %-escapes decoded
  std::string query;        // after the first "?"
  bool hasQuery = false;
};

// Fails on a malformed %-escape or a control character, which the request is refused for.
Result<RequestTarget> parseRequestTarget(std::string_view pathField);

}  // namespace quill::http2
