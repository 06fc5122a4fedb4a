#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "http/headers.hpp"
#include "http2/wakeup.hpp"

#include <cstdint>
#include <deque>
#include <string_view>

namespace quill::standin {

// One answer head as the program sent it: an informational (1xx) or the final status, with its fields.
struct AnswerHead {
  int status = 0;
  http::Headers fields;
};

// One visitor request travelling as a stream of a tunnel connection. The session's callbacks fill in what the
// program sends and take the upload's bytes; the forwarding task feeds the upload and passes the answer on.
// It holds state only: every call into the HTTP/2 session is the session's.
class ForwardedStream {
 public:
  explicit ForwardedStream(std::int32_t id);

  std::int32_t id() const noexcept { return id_; }

  // --- The visitor's body, on its way to the program.
  std::size_t uploadBuffered() const noexcept { return upload_.size() - uploadStart_; }
  void appendUpload(ByteView bytes);
  // Moves up to `length` buffered bytes into a DATA frame's payload; returns how many.
  std::size_t takeUpload(std::uint8_t* into, std::size_t length);
  bool uploadEnded = false;     // the visitor's body is complete: the last DATA frame carries END_STREAM
  bool uploadDeferred = false;  // the data source is parked until new bytes arrive
  http2::Wakeup uploadSpace;    // notified when the upload buffer drained or the stream closed

  // --- The program's answer.
  void beginFieldBlock();
  void addField(std::string_view name, std::string_view value);
  // A header block is complete: a head when it had a status, otherwise the trailers.
  void endFieldBlock();
  void receiveBody(ByteView bytes);
  std::size_t bodyBuffered() const noexcept { return body_.size() - bodyStart_; }
  // Up to `most` bytes of the answer's body, oldest first, taken out of the buffer.
  Bytes takeBody(std::size_t most);

  std::deque<AnswerHead> heads;  // received, not passed on yet
  http::Headers trailers;
  bool answerEnded = false;  // the program's last frame carried END_STREAM: the answer is whole
  bool closed = false;       // the stream is over: ended, reset by either side, or the connection went
  bool abandoned = false;    // the forwarding task is done; body bytes still arriving are given back at once
  http2::Wakeup changed;     // notified on every change to the answer side

  // Marks the stream over and wakes both of its tasks.
  void close();

 private:
  std::int32_t id_;
  Bytes upload_;
  std::size_t uploadStart_ = 0;
  Bytes body_;
  std::size_t bodyStart_ = 0;
  AnswerHead block_;
  bool blockHasStatus_ = false;
};

}  // namespace quill::standin
