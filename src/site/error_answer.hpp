#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <string_view>

namespace quill::site {

// A plain-text error answer: `status`, the message and a line feed as the body (left out for HEAD),
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff". A Content-Length set
// earlier is replaced by the body's own.
Task<Result<void>> answerError(http::ResponseWriter& response, const http::Request& request, int status,
                               std::string_view message);

}  // namespace quill::site
