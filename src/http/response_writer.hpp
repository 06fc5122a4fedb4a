#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "http/body_source.hpp"
#include "http/headers.hpp"

#include <cstdint>

namespace quill::http {

// The handler's side of one answer. Headers go out when the final status is written and the first body
// bytes, a flush or the handler's return come; an informational (1xx) status goes out at once with the
// fields then in `header()`, which stay in place for the final answer. A writer may drop informational answers
// beyond its bounds.
//
// A writer may find that it cannot send the answer's header block (too large for its protocol) before any of
// the answer went out. It then drops the status, the fields, the trailers and the body bytes it holds, the
// waiting or next write or flush fails with ErrorKind::unsent, and so does every body write until the handler
// writes another final status; a handler that gives none gets a 502.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& header() = 0;
  // 1xx: sent now. Otherwise the final status; a second final status is ignored, unless the first could not be
  // sent.
  virtual void writeHeader(int status) = 0;
  // Body bytes; writes status 200 first if no final status was written. Waits while the stream's
  // buffered bytes are above its bound, so memory stays bounded whatever the peer's pace.
  virtual Task<Result<void>> write(ByteView bytes) = 0;
  // The `length` body bytes of `source` from `offset` on, sent as `write` would send them; returns once all
  // of them are handed on, and the source is not used after. This one copies them through `write` in
  // pieces; a writer that can reads them as the peer takes them instead. When they complete the declared
  // Content-Length the answer may end with them, so trailers must be in place before.
  virtual Task<Result<void>> writeFrom(BodySource& source, std::uint64_t offset, std::uint64_t length);
  // The same bytes handed over at once, without a wait, when the writer can take them so (a small body into
  // its buffer): true when done. False when it cannot or the source failed, and then nothing was taken:
  // `writeFrom` is the way, and reports any error. Saves a small answer a coroutine frame.
  virtual bool writeFromNow(BodySource&, std::uint64_t /*offset*/, std::uint64_t /*length*/) { return false; }
  // Sends the headers (if not sent) and whatever is buffered, as far as flow control allows, without waiting for
  // the peer; the first flush of an answer returns once its header block is out or has failed (ErrorKind::unsent).
  virtual Task<Result<void>> flush() = 0;
  // Fields sent as trailers after the body, when not empty at the end.
  virtual Headers& trailers() = 0;
  // Ends the answer at once with a stream reset (INTERNAL_ERROR); nothing more is sent. The request still
  // counts as handled, with the status written.
  virtual void abort() = 0;
  // Aborts the answer as `abort` does and gives the whole request up: wrappers that report handled requests
  // (the visit log) leave it out. The reverse proxy does this when copying an answer's body fails.
  virtual void abandon() { abort(); }
};

}  // namespace quill::http
