#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"

namespace quill::http {

// The handler's side of one answer. Headers go out when the final status is written and the first body
// bytes, a flush or the handler's return come; an informational (1xx) status goes out at once with the
// fields then in `header()`, which stay in place for the final answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& header() = 0;
  // 1xx: sent now. Otherwise the final status; a second final status is ignored.
  virtual void writeHeader(int status) = 0;
  // Body bytes; writes status 200 first if no final status was written. Waits while the stream's
  // buffered bytes are above its bound, so memory stays bounded whatever the peer's pace.
  virtual Task<Result<void>> write(ByteView bytes) = 0;
  // Sends the headers (if not sent) and whatever is buffered, as far as flow control allows, without waiting.
  virtual Task<Result<void>> flush() = 0;
  // Fields sent as trailers after the body, when not empty at the end.
  virtual Headers& trailers() = 0;
  // Ends the answer at once with a stream reset (INTERNAL_ERROR); nothing more is sent.
  virtual void abort() = 0;
};

}  // namespace quill::http
