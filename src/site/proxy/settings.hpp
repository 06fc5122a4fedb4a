#pragma once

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
  // The Beast client's: how long a request that finds no kept connection waits for one that another request
  // frees before it dials, in turns of the event loop and in time, whichever ends first.
  unsigned dialDelayTurns = 16;
  std::chrono::steady_clock::duration dialDelay = 2ms;
};

// The clients the proxy sends requests with; both follow the same rules towards the local server.
enum class ProxyTransportKind {
  curl,   // libcurl: https:// targets, and targets reached through an outgoing proxy
  beast,  // a pooled HTTP/1.1 client on Boost.Beast: http:// targets reached directly, the common case
};

}  // namespace quill::site
