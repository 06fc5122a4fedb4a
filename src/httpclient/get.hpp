#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"
#include "httpclient/trusted_roots.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace quill::httpclient {

using namespace std::chrono_literals;

struct GetRequest {
  std::string url;
  std::string userAgent;
  std::chrono::steady_clock::duration timeout = 20s;  // overall: connect, redirects, body
  long maxRedirects = 10;
  std::size_t bodyLimit = 8 * 1024 * 1024;  // the rest is not read, and that is no error
  bool acceptGzip = true;                    // offered, and decoded before the body limit applies
  std::shared_ptr<const TrustedRoots> roots;  // null: the system's
};

struct GetResponse {
  int status = 0;
  http::Headers headers;  // of the last response after redirects
  Bytes body;
};

// A plain GET on the program's event loop (libcurl's multi interface driven by Asio); never blocks the loop.
Task<Result<GetResponse>> get(asio::any_io_executor executor, GetRequest request);

}  // namespace quill::httpclient
