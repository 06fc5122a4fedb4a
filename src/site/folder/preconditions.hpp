#pragma once

#include "http/request.hpp"

#include <chrono>
#include <string_view>

namespace quill::site {

struct PreconditionVerdict {
  enum class Outcome {
    proceed,             // answer the request
    notModified,         // 304
    preconditionFailed,  // 412
  };
  Outcome outcome = Outcome::proceed;
  std::string_view range;  // the Range header to honour; empty when absent or voided by If-Range
};

// The conditional headers of a request for a representation with entity tag `etag` (empty: none) and
// modification time `modified` (the epoch: unknown), evaluated in the order RFC 9110 gives: If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, then If-Range. Times compare to the second.
PreconditionVerdict checkPreconditions(const http::Request& request, std::string_view etag,
                                       std::chrono::system_clock::time_point modified);

}  // namespace quill::site
