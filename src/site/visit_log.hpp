#pragma once

#include "http/request.hpp"

#include <string>

namespace quill::site {

// The visit log's line for a finished request: "GET /docs/?a=1 200" (method, the target as sent or "/",
// "?" and the query when the request had a "?", status). Bytes that are not printable ASCII are
// percent-escaped, so a visitor cannot write control sequences to the console or forge log lines.
std::string visitLine(const http::Request& request, int status);

}  // namespace quill::site
