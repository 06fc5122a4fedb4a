/*
 * Carries one HTTP/1 request and its answer over a connection from the pool. The first readHead
 * sends the request's head; after that a reading side (readHead up to the final head, then
 * readBody) and a writing side (writeBody, then endBody) share the connection, and meet through
 * flags and two wake-ups. An exchange ends once: fail() keeps an error and closes the socket,
 * finish() may give the connection back to the pool. The other side or the timer may end it during
 * any co_await, so ended_ is tested again afterwards.
 */
#include "httpclient/http1_exchange.hpp"

#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace quill::httpclient {
namespace {

namespace beast = boost::beast;

ByteView readable(const Http1ReadBuffer& buffer) {
  return {static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()};
}

Error malformed(const beast::error_code& error) {
  return Error("the server's answer is malformed: " + error.message());
}

}  // namespace

// The exchange must be owned by a shared_ptr, since arm() gives the timer's handler a
// weak_from_this().
std::shared_ptr<Http1Exchange> Http1Exchange::create(std::shared_ptr<Http1Pool> pool, Http1Request request) {
  return std::make_shared<Http1Exchange>(std::move(pool), std::move(request));
}

Http1Exchange::Http1Exchange(std::shared_ptr<Http1Pool> pool, Http1Request request)
    : pool_(std::move(pool)),
      request_(std::move(request)),
      writerWakeup_(pool_->executor()),
      headerBudget_(static_cast<std::uint32_t>(kHttp1HeaderBudget)),
      readerWakeup_(pool_->executor()),
      deadlineTimer_(pool_->executor()) {}

Http1Exchange::~Http1Exchange() {
  if (claim_) pool_->withdraw(*claim_);
}

// The request may go again only if a kept connection failed before any answer byte came and before
// any body byte was handed to a write: body pieces are not stored here, so they could not be sent
// twice.
bool Http1Exchange::mayRetry() const noexcept { return reused_ && !answerStarted_ && !bodyStarted_ && !ended_; }

// Finds a connection and writes the head, going round again while mayRetry() allows it. With
// `fresh`, as in a second round, the idle connections are passed over and the pool is told so
// through acquire's second argument.
Task<Result<void>> Http1Exchange::sendRequest(bool fresh) {
  // Cancelled before it began (the visitor gone): nothing is sent, nor dialled.
  if (ended_) co_return *error_;
  for (bool again = fresh;; again = true) {
    if (again) {
      // The server closed a kept connection just as it was reused: the request goes again on a new one.
      connection_.reset();
      // headSent() runs again for the new connection, so what it did for the old one is undone: a
      // request without a body, for example, had already set requestSent_ and armed the wait for
      // the answer.
      bodyMayGo_ = false;
      requestSent_ = false;
      disarm();
    }
    // A kept connection is taken without a coroutine of its own: most requests find one.
    if (!again) connection_ = pool_->takeIdle();
    reused_ = connection_ != nullptr;
    if (!connection_) {
      auto lease = co_await pool_->acquire(claim_, again);
      if (ended_) co_return *error_;
      if (!lease) {
        fail(lease.error());
        co_return *error_;
      }
      connection_ = std::move(lease->connection);
      reused_ = lease->reused;
    }
    const auto head = asio::buffer(request_.head);
    auto [error, written] = co_await asio::async_write(connection_->socket, head, useTask);
    // Tested before `error`: fail() closes the socket, so the write would report only an aborted
    // operation, while error_ holds the real cause.
    if (ended_) co_return *error_;
    if (!error) break;
    if (!mayRetry()) {
      fail(Error::fromCode(error).wrapped("sending the request"));
      co_return *error_;
    }
  }
  headSent();
  co_return Result<void>{};
}

// Chooses what follows the head. A sized body of length 0 counts as none, so the request is
// complete at once; with expectContinue the body is held until a 100 answer or the deadline.
void Http1Exchange::headSent() {
  const bool bodiless = request_.body == Http1Request::Body::none ||
                        (request_.body == Http1Request::Body::sized && request_.length == 0);
  if (bodiless) {
    requestSent();
  } else if (request_.expectContinue) {
    arm(Deadline::expectContinue, pool_->limits().expectContinue);
  } else {
    allowBody();
  }
}

void Http1Exchange::requestSent() {
  requestSent_ = true;
  // A server may answer before the upload ends. Once the final head is in, there is nothing left
  // to time.
  if (!finalSeen_) arm(Deadline::responseHeaders, pool_->limits().responseHeaders);
  // readBody may be holding at the answer's end until the request is sent.
  readerWakeup_.notify();
}

void Http1Exchange::allowBody() {
  bodyMayGo_ = true;
  writerWakeup_.notify();
}

void Http1Exchange::stopBody() {
  bodyStopped_ = true;
  // The server may still expect the rest of the body, and would take the next request on this
  // connection for it.
  reusable_ = false;
  if (deadline_ == Deadline::expectContinue) disarm();
  writerWakeup_.notify();
  readerWakeup_.notify();
}

// One timer serves both deadlines, so arming one replaces the other. Cancelling cannot recall a
// handler that is already queued, hence the generation: a handler armed as 1 that runs after
// disarm() made it 2 does nothing.
void Http1Exchange::arm(Deadline what, std::chrono::steady_clock::duration after) {
  deadline_ = what;
  const auto generation = ++deadlineGeneration_;
  deadlineTimer_.expires_after(after);
  deadlineTimer_.async_wait([weak = weak_from_this(), generation](boost::system::error_code error) {
    auto self = weak.lock();
    if (!self || error || self->deadlineGeneration_ != generation) return;
    const auto what = self->deadline_;
    self->deadline_ = Deadline::none;
    if (what == Deadline::expectContinue) {
      // Waited long enough for the go-ahead: the body goes anyway.
      self->allowBody();
    } else if (what == Deadline::responseHeaders) {
      self->fail(Error("timeout awaiting response headers", ErrorKind::timeout));
    }
  });
}

void Http1Exchange::disarm() {
  if (deadline_ == Deadline::none) return;
  deadline_ = Deadline::none;
  ++deadlineGeneration_;
  deadlineTimer_.cancel();
}

// The first end wins: after finish() or an earlier fail(), a further error changes nothing.
void Http1Exchange::fail(Error error) {
  if (ended_) return;
  ended_ = true;
  error_ = std::move(error);
  disarm();
  // A wait for a connection ends now; its dial goes on, for the pool.
  if (claim_) pool_->withdraw(*claim_);
  // Closed, not destroyed: a read or write still pending refers to its buffer until it is cancelled.
  if (connection_) {
    boost::system::error_code ignored;
    connection_->socket.close(ignored);
  }
  readerWakeup_.notify();
  writerWakeup_.notify();
}

void Http1Exchange::finish() {
  ended_ = true;
  disarm();
  trailers_ = std::move(parser_->trailers());
  // Any byte left in the buffer would be read as the start of the next request's answer, so such a
  // connection is closed, as is one whose request was not sent whole.
  if (reusable_ && requestSent_ && parser_->keep_alive() && connection_->buffer.size() == 0) {
    pool_->keep(std::move(connection_));
  } else {
    boost::system::error_code ignored;
    connection_->socket.close(ignored);
  }
  // A writer held in bodyMayGo() wakes to find the exchange over.
  writerWakeup_.notify();
}

void Http1Exchange::cancel(Error error) { fail(std::move(error)); }

// Reads once into the buffer. A failed read is returned without ending the exchange, because the
// caller decides what it means: a retry, the proper end of a body, or a failure.
Task<Result<void>> Http1Exchange::readMore() {
  auto& buffer = connection_->buffer;
  // The room the buffer has, which grows while reads fill it or while a partial block fills most of it.
  const std::size_t capacity = buffer.capacity();
  std::size_t room = capacity - buffer.size();
  if (capacity == 0) {
    room = kHttp1FirstReadSize;
  } else if (connection_->lastReadFilled && capacity < kHttp1ReadSize) {
    // With a capacity of 4096 just filled by a read, this asks for 8192, or kHttp1ReadSize if that
    // is less. The branch below asks for another 4096 when fewer than 256 bytes are free.
    room = std::min(2 * capacity, kHttp1ReadSize);
  } else if (room < capacity / 16) {
    room = capacity;
  }
  room = std::min(room, buffer.max_size() - buffer.size());
  // The buffer is at its greatest size and the parser still needs more.
  if (room == 0) {
    fail(Error("the server's answer has a header block too large"));
    co_return *error_;
  }
  const auto space = buffer.prepare(room);
  auto [error, count] = co_await connection_->socket.async_read_some(space, useTask);
  if (ended_) co_return *error_;
  if (error == asio::error::eof) co_return Error("the server closed the connection", ErrorKind::closed);
  if (error) co_return Error::fromCode(error);
  buffer.commit(count);
  connection_->lastReadFilled = count == room;
  answerStarted_ = true;
  co_return Result<void>{};
}

// Gives one head per call, informational ones included: for a 100 followed by a 200, the caller
// calls twice. Only the first call sends the request.
Task<Result<ResponseHead>> Http1Exchange::readHead() {
  if (!started_) {
    started_ = true;
    auto sent = co_await sendRequest(false);
    if (!sent) co_return sent.error();
  }
  for (;;) {
    if (ended_) co_return error_.value_or(Error("the exchange is over"));
    if (!parser_) parser_.emplace(request_.noAnswerBody, headerBudget_);
    auto& buffer = connection_->buffer;
    if (buffer.size() > 0) {
      beast::error_code error;
      const std::size_t used = parser_->feed(readable(buffer), kHttp1ReadSize, error);
      if (!error) {
        buffer.consume(used);
        // Informational heads draw on the same budget as the final one, so a long run of them is
        // bounded too. The min keeps the unsigned value from wrapping: 300 used with 100 left
        // gives 0.
        headerBudget_ -= static_cast<std::uint32_t>(std::min<std::size_t>(used, headerBudget_));
        ResponseHead head{parser_->status(), std::move(parser_->headers())};
        if (head.informational()) {
          // A message of its own: the next one gets a parser of its own.
          parser_.reset();
          if (head.status == 100 && deadline_ == Deadline::expectContinue) {
            disarm();
            allowBody();
          }
          co_return head;
        }
        finalSeen_ = true;
        chunked_ = parser_->chunked();
        if (deadline_ == Deadline::responseHeaders) disarm();
        // An error answer before the body is all sent stops the body, unless the connection closes after the
        // answer anyway; then the body goes on, as curl has it.
        if (!requestSent_ && !bodyStopped_ && head.status >= 300 && parser_->keep_alive()) stopBody();
        co_return head;
      }
      // On need_more nothing is consumed; the same bytes are fed again with the next read's behind
      // them.
      if (error != beast::http::error::need_more) {
        fail(malformed(error));
        co_return *error_;
      }
    }
    auto more = co_await readMore();
    if (more) continue;
    if (mayRetry()) {
      auto sent = co_await sendRequest(true);
      if (!sent) co_return sent.error();
      // sendRequest() replaced the connection, so `buffer` must be bound anew at the top of the
      // loop.
      continue;
    }
    if (more.error().is(ErrorKind::closed) && buffer.size() == 0 && !answerStarted_) {
      fail(Error("the server closed the connection without answering", ErrorKind::closed));
    } else if (more.error().is(ErrorKind::closed)) {
      fail(Error("the server closed the connection in the middle of its answer's header", ErrorKind::closed));
    } else {
      // If the exchange was ended during the read, this call does nothing and the earlier error is
      // returned below.
      fail(more.error());
    }
    co_return *error_;
  }
}

// Returns the next piece of the body, or an empty view at its end. The view points into the
// connection's buffer and holds only until the next call.
Task<Result<ByteView>> Http1Exchange::readBody(std::size_t most) {
  if (pendingConsume_ > 0) {
    connection_->buffer.consume(pendingConsume_);
    pendingConsume_ = 0;
  }
  for (;;) {
    if (error_) co_return *error_;
    if (ended_) co_return ByteView{};
    // Tested before any read: an answer without a body is done already, and waiting for bytes
    // could hang on a kept connection.
    if (parser_->is_done()) {
      // The end of the answer is the end of the exchange only once the request is sent too.
      if (!requestSent_ && !bodyStopped_) {
        co_await readerWakeup_.wait();
        continue;
      }
      finish();
      co_return ByteView{};
    }
    auto& buffer = connection_->buffer;
    if (buffer.size() > 0) {
      beast::error_code error;
      const std::size_t used = parser_->feed(readable(buffer), std::max<std::size_t>(most, 1), error);
      if (!error) {
        if (!parser_->body().empty()) {
          // Handed out in place; consumed at the next call, once the caller is done with it.
          pendingConsume_ = used;
          co_return parser_->body();
        }
        // Only framing was parsed, such as a chunk's size line. An empty view would tell the
        // caller that the body had ended.
        buffer.consume(used);
        continue;
      }
      if (error != beast::http::error::need_more) {
        fail(malformed(error));
        co_return *error_;
      }
    }
    auto more = co_await readMore();
    if (more) continue;
    if (more.error().is(ErrorKind::closed) && !error_) {
      // The end of the connection ends a body that has no length; any other is cut short.
      beast::error_code error;
      parser_->put_eof(error);
      if (!error) continue;
      fail(Error("the server closed the connection before the end of its answer", ErrorKind::closed));
    } else {
      fail(more.error());
    }
    co_return *error_;
  }
}

Task<Result<void>> Http1Exchange::bodyMayGo() {
  for (;;) {
    if (ended_) {
      if (error_) co_return *error_;
      co_return Error("the exchange is over", ErrorKind::closed);
    }
    // A stopped body waits here for the end of the exchange, so the visitor's upload is held, not read.
    if (bodyMayGo_ && !bodyStopped_) co_return Result<void>{};
    co_await writerWakeup_.wait();
  }
}

// The buffers refer to `bytes` without copying, so the caller keeps them alive until this returns.
// As a chunk, 26 bytes go out behind the size line "1a", in hexadecimal.
Task<Result<void>> Http1Exchange::writeToServer(ByteView bytes, bool chunk) {
  // Set before the write, since a write that fails may have sent a part.
  bodyStarted_ = true;
  boost::system::error_code error;
  if (chunk) {
    const auto encoded = beast::http::make_chunk(asio::const_buffer(bytes.data(), bytes.size()));
    auto [failure, written] = co_await asio::async_write(connection_->socket, encoded, useTask);
    error = failure;
  } else {
    const auto plain = asio::const_buffer(bytes.data(), bytes.size());
    auto [failure, written] = co_await asio::async_write(connection_->socket, plain, useTask);
    error = failure;
  }
  if (ended_) co_return error_ ? Result<void>(*error_) : Result<void>{};
  if (error) {
    fail(Error::fromCode(error).wrapped("sending the request body"));
    co_return *error_;
  }
  bodySent_ += bytes.size();
  co_return Result<void>{};
}

Task<Result<void>> Http1Exchange::writeBody(ByteView bytes) {
  // A chunk of size zero would mark the end of a chunked body.
  if (bytes.empty()) co_return Result<void>{};
  auto go = co_await bodyMayGo();
  // When the exchange finished without an error, the piece is dropped and success reported: the
  // answer is complete without it.
  if (!go) co_return error_ ? Result<void>(*error_) : Result<void>{};
  if (request_.body == Http1Request::Body::sized) {
    // Tested before sending: with a length of 10 and 8 sent, a piece of 3 fails the exchange and
    // none of it goes out.
    if (bodySent_ + bytes.size() > request_.length) {
      fail(Error("the request body is longer than its declared length"));
      co_return *error_;
    }
    auto written = co_await writeToServer(bytes, false);
    // A sized body is complete with its last byte, so endBody() has only to check for a short one.
    if (written && bodySent_ == request_.length) requestSent();
    co_return written;
  }
  co_return co_await writeToServer(bytes, true);
}

Task<Result<void>> Http1Exchange::endBody() {
  if (request_.body == Http1Request::Body::none || (request_.body == Http1Request::Body::sized && request_.length == 0)) {
    co_return Result<void>{};
  }
  auto go = co_await bodyMayGo();
  if (!go) co_return error_ ? Result<void>(*error_) : Result<void>{};
  if (request_.body == Http1Request::Body::sized) {
    // With 8 of 10 bytes sent the server would wait for the other 2, so the exchange fails and the
    // connection is closed.
    if (bodySent_ < request_.length) {
      fail(Error("the request body is shorter than its declared length"));
      co_return *error_;
    }
    co_return Result<void>{};
  }
  bodyStarted_ = true;
  const auto last = beast::http::make_chunk_last();
  auto [error, written] = co_await asio::async_write(connection_->socket, last, useTask);
  if (ended_) co_return error_ ? Result<void>(*error_) : Result<void>{};
  if (error) {
    fail(Error::fromCode(error).wrapped("sending the request body"));
    co_return *error_;
  }
  // A chunked request is complete only once its last chunk is written; the wait for the answer's
  // head is timed from here.
  requestSent();
  co_return Result<void>{};
}

}  // namespace quill::httpclient
