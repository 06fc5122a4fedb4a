#pragma once

#include "base/asio.hpp"
#include "qwin/records.hpp"

#include <string>

namespace quill::test {

// What the gateway's HTTP/2 client got for its request.
struct GatewayRequestOutcome {
  int status = 0;
  std::string body;
  bool complete = false;  // the stream closed after the answer
};

// The gateway's side of HTTP/2 on an admitted connection, with nghttp2's client session over the records:
// sends the client preface and, when `authority` is not empty, one GET "/" for it; then answers the program's
// frames (SETTINGS, PING) until the connection ends (a read or write fails). Leaves closing to the caller.
Task<> runGatewayHttp2Client(qwin::Records& records, std::string authority, GatewayRequestOutcome& outcome);

}  // namespace quill::test
