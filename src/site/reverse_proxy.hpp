#pragma once

#include "base/asio.hpp"
#include "http/handler.hpp"
#include "site/target_url.hpp"

#include <chrono>

namespace quill::site {

using namespace std::chrono_literals;

// The transport's limits towards the local server; tests shorten them.
struct ProxyLimits {
  std::chrono::steady_clock::duration connect = 30s;
  std::chrono::steady_clock::duration responseHeaders = 120s;  // from the end of sending the request
  std::chrono::steady_clock::duration tlsHandshake = 10s;
  std::chrono::steady_clock::duration expectContinue = 1s;
  std::chrono::steady_clock::duration idleConnection = 90s;
  std::chrono::steady_clock::duration keepAlive = 30s;
};

// A reverse proxy to `target` (an http:// or https:// URL with a host).
http::HandlerPtr reverseProxy(asio::any_io_executor executor, TargetUrl target, ProxyLimits limits = {});

}  // namespace quill::site
