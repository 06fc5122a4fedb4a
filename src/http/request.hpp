#pragma once

#include "base/asio.hpp"
#include "base/cancel_context.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quill::http {

// One request as the HTTP/2 server hands it to the site handler.
class Request {
 public:
  virtual ~Request() = default;

  std::string method;
  std::string scheme;      // ":scheme", usually "https" or "http"
  std::string authority;   // ":authority", or the Host header when that is absent
  std::string escapedPath; // the path as sent, without the query
  std::string path;        // the path with %-escapes decoded
  std::string query;       // after the "?", without it
  bool hasQuery = false;   // whether the request target held a "?", even with nothing after it
  std::string remoteAddress;  // "host:port" of the peer of the connection
  Headers headers;            // regular fields only, in the order received
  std::optional<std::uint64_t> contentLength;  // declared length, if any; 0 when the request has no body

  // Compared as a view: the lengths first, then the bytes in a word or two, where comparing the string with a
  // literal calls memcmp every time.
  bool methodIs(std::string_view name) const noexcept { return std::string_view(method) == name; }

  // Body bytes into `into`: a count above zero, 0 at the end of the body, or an error (the stream was
  // reset or the connection ended). Reading is what opens the flow-control window to the peer.
  virtual Task<Result<std::size_t>> readBody(std::span<std::uint8_t> into) = 0;

  // Cancelled when the stream is reset by the peer or the connection ends.
  virtual const CancelContext::Ptr& cancellation() const = 0;
};

}  // namespace quill::http
