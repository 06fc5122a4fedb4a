#pragma once

#include "base/asio.hpp"
#include "base/byte_stream.hpp"
#include "http/handler.hpp"

#include <chrono>
#include <cstddef>

namespace quill::http2 {

using namespace std::chrono_literals;

// Limits of the server; tests shorten them.
struct ServerLimits {
  std::chrono::steady_clock::duration preface = 10s;     // client preface must arrive within
  std::chrono::steady_clock::duration firstFrame = 2s;   // the peer's first frame after the preface
  std::chrono::steady_clock::duration readIdle = 45s;    // silence before a PING
  std::chrono::steady_clock::duration pingTimeout = 15s; // the PING's acknowledgement must arrive within
  // A request answered before its body ended has the rest of the body read and dropped for up to this long or
  // this many bytes, then its stream is reset (NO_ERROR).
  std::chrono::steady_clock::duration unreadBodyTime = 1s;
  std::size_t unreadBodyBytes = 64 * 1024;
};

// Runs the server side of HTTP/2 (prior knowledge, no TLS) on `stream` until the stream fails or closes,
// a time limit strikes, or the peer ends the connection; calls `handler` in a task of its own per request.
// Closes the stream before it returns.
Task<> serve(ByteStream& stream, http::HandlerPtr handler, ServerLimits limits = {});

}  // namespace quill::http2
