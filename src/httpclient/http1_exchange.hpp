#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "httpclient/http1_pool.hpp"
#include "httpclient/http1_response_parser.hpp"
#include "httpclient/response_head.hpp"
#include "httpclient/wakeup.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quill::httpclient {

// What an HTTP/1.1 request sends, its head laid out by the caller.
struct Http1Request {
  enum class Body { none, sized, chunked };

  std::string head;  // the request line and the fields, ending with the empty line
  Body body = Body::none;
  std::uint64_t length = 0;     // of a sized body
  bool expectContinue = false;  // the body waits for "100 Continue", or for the time limit
  bool noAnswerBody = false;    // a HEAD request: the answer has a header and no body
};

// One request and its answer over a pooled connection, streamed both ways with back-pressure: the answer is
// read from the server only as the caller takes it, and the request body is taken from the caller only as
// the server takes it. The reading side (readHead, readBody) and the writing side (writeBody, endBody) may
// each be driven by a task of its own.
//
// As curl does: the request goes again on a new connection when a reused one ends before the first byte of
// an answer and before any of the body went out; an answer of status 300 or more that comes before the body
// is sent stops the body (the connection then closes); and the end of the answer is reported once the
// request body is sent too.
class Http1Exchange : public std::enable_shared_from_this<Http1Exchange> {
 public:
  static std::shared_ptr<Http1Exchange> create(std::shared_ptr<Http1Pool> pool, Http1Request request);
  Http1Exchange(std::shared_ptr<Http1Pool> pool, Http1Request request);
  ~Http1Exchange();

  Http1Exchange(const Http1Exchange&) = delete;
  Http1Exchange& operator=(const Http1Exchange&) = delete;

  // The next header block: informational ones first, then the final one. The first call sends the request.
  Task<Result<ResponseHead>> readHead();
  // The next piece of the answer's body, at most `most` bytes, valid until the next call; empty at the end.
  Task<Result<ByteView>> readBody(std::size_t most);
  // The answer's trailers, complete once readBody has given the end.
  const http::Headers& trailers() const noexcept { return trailers_; }
  // Whether the final answer's body is chunked, the only form in which trailers can follow it; known once
  // readHead has given the final answer.
  bool chunked() const noexcept { return chunked_; }

  // Sends request body bytes, waiting until the server took them. Once the exchange is over the bytes are
  // dropped and its error, if any, returned.
  Task<Result<void>> writeBody(ByteView bytes);
  // The request body is complete.
  Task<Result<void>> endBody();

  // Ends the exchange now with `error` (the caller's own reason), closing its connection.
  void cancel(Error error);
  bool running() const noexcept { return !ended_; }

 private:
  enum class Deadline { none, expectContinue, responseHeaders };

  Task<Result<void>> sendRequest(bool fresh);
  Task<Result<void>> readMore();
  bool mayRetry() const noexcept;
  void headSent();
  void requestSent();
  void allowBody();
  void stopBody();
  void arm(Deadline what, std::chrono::steady_clock::duration after);
  void disarm();
  void fail(Error error);
  void finish();
  Task<Result<void>> writeToServer(ByteView bytes, bool chunk);
  Task<Result<void>> bodyMayGo();

  std::shared_ptr<Http1Pool> pool_;
  Http1Request request_;
  Http1Pool::Claim* claim_ = nullptr;  // while waiting for a connection; the wait holds it
  std::unique_ptr<Http1Connection> connection_;
  std::optional<Error> error_;  // why it ended, when it ended badly
  // The flags side by side, so that they share one word: the exchange and its control block then come from the
  // allocator's small bins, as most allocations do, rather than its large ones.
  bool reused_ = false;
  bool started_ = false;
  bool ended_ = false;

  // Request side.
  bool bodyMayGo_ = false;    // the head is out and no "100 Continue" is awaited
  bool bodyStopped_ = false;  // an early answer stopped it: what is left is never sent
  bool bodyStarted_ = false;  // body bytes went towards the server, so the request cannot go again
  bool requestSent_ = false;
  std::uint64_t bodySent_ = 0;
  Wakeup writerWakeup_;

  // Answer side.
  std::optional<Http1ResponseParser> parser_;
  std::uint32_t headerBudget_;  // what all header blocks together may still take
  bool answerStarted_ = false;  // answer bytes came on this connection
  bool finalSeen_ = false;
  bool chunked_ = false;
  bool reusable_ = true;
  std::size_t pendingConsume_ = 0;  // of the body piece last handed out
  http::Headers trailers_;
  Wakeup readerWakeup_;

  // One timer serves the wait for "100 Continue" and then the one for the answer's header.
  Deadline deadline_ = Deadline::none;
  std::uint64_t deadlineGeneration_ = 0;  // a wake-up already on its way for an earlier setting is ignored
  asio::steady_timer deadlineTimer_;
};

}  // namespace quill::httpclient
