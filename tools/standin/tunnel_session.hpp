#pragma once

#include "base/asio.hpp"
#include "base/byte_stream.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <memory>
#include <string>

namespace quill::standin {

// The gateway's HTTP/2 client on one admitted tunnel connection: visitors' requests go out as streams of it.
class TunnelSession {
 public:
  struct Options {
    bool acknowledgePings = true;  // false: a gateway that never answers the program's PINGs
  };

  // Sends the client preface and SETTINGS at once and keeps reading until the connection ends.
  static std::shared_ptr<TunnelSession> start(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream,
                                              Options options);
  virtual ~TunnelSession() = default;

  // One visitor request as a stream on this connection (":scheme" "https", ":authority" `domain`), with its
  // body streamed; the answer's status, fields, body and trailers go back through `response`.
  virtual Task<> forward(http::ResponseWriter& response, http::Request& request, std::string domain) = 0;
  // Returns once the connection has ended, whichever side ended it.
  virtual Task<> ended() = 0;
  virtual bool alive() const = 0;
  virtual void close() = 0;
};

}  // namespace quill::standin
