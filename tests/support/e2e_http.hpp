#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::test {

// What a plain HTTP/1.1 server answered; status 0 when no whole answer came.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request with an empty body over a new connection to 127.0.0.1:`port` ("Connection: close"), the
// whole answer read within `limit`. Enough for the stand-in's control API; visitors use real clients.
HttpAnswer httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

// `text` as one query value: everything but unreserved characters percent-encoded (base64's "+" included).
std::string percentEncoded(std::string_view text);

}  // namespace quill::test
