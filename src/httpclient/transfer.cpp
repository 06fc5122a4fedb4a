/*
 * Runs one HTTP exchange by joining curl's callbacks to the caller's coroutines through a buffer
 * and a wake-up for each direction. Callbacks store header blocks and body bytes and wake the
 * reader; request bytes go the other way, and curl taking some wakes the writer. A callback that
 * finds no room, or nothing to send, pauses its direction, and the coroutine side resumes it.
 * Normal completion, cancelling and the header timeout all end in one stop routine. The shared
 * buffers and flags have no lock, so callbacks and coroutines must not run at the same time.
 */
#include "httpclient/transfer.hpp"

#include <algorithm>
#include <cstring>

namespace quill::httpclient {
namespace {

// Drops the consumed front of a buffer: at once when nothing is left, otherwise only once `incoming` more
// bytes would not fit, so that the bytes still waiting are moved as seldom as possible.
void compact(Bytes& buffer, std::size_t& consumed, std::size_t incoming = 0) {
  if (consumed == buffer.size()) {
    buffer.clear();
    consumed = 0;
  } else if (consumed > 0 && buffer.size() + incoming > buffer.capacity()) {
    // With capacity 100, size 90, 60 consumed and 20 incoming, 110 would not fit: the 60 go, and
    // the remaining 30 leave room without a reallocation.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    consumed = 0;
  }
}

}  // namespace

Error curlError(CURLcode code, const char* detail) {
  std::string message = detail && *detail ? detail : curl_easy_strerror(code);
  return Error(std::move(message), code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::generic);
}

std::shared_ptr<Transfer> Transfer::create(std::shared_ptr<CurlMulti> multi, Buffering buffering) {
  // Shared ownership is required: requestSent takes a weak pointer to the object.
  return std::make_shared<Transfer>(std::move(multi), buffering);
}

Transfer::Transfer(std::shared_ptr<CurlMulti> multi, Buffering buffering)
    : multi_(std::move(multi)),
      buffering_(buffering),
      easy_(multi_->takeEasy()),
      readerWakeup_(multi_->executor()),
      writerWakeup_(multi_->executor()),
      headerTimer_(multi_->executor()) {
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, reinterpret_cast<char*>(this));
  // curl keeps this raw pointer, like the `this` pointers below, so the object must stay in place
  // while the handle is in use.
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Otherwise a proxy's answer to CONNECT would reach onHeader and pass for the final answer.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::onRequestStart);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
}

Transfer::~Transfer() {
  // Detached first, so that curl cannot call back into a destroyed object.
  if (running_) multi_->remove(*this);
  multi_->returnEasy(easy_);
}

void Transfer::setHeaderLines(const std::vector<std::string>& lines) {
  // curl only reads the list, so it is laid out here in two allocations rather than two per line.
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size() + 1;
  headerText_.clear();
  headerText_.reserve(bytes);
  for (const auto& line : lines) headerText_.append(line.c_str(), line.size() + 1);
  // Pointers are taken only now that the text and the list have their final size, as growth could
  // move them. "A: 1" and "B: 2" take 10 bytes, the second starting at offset 5. curl does not
  // copy the list, so both members must stay unchanged during the exchange.
  headerLines_.assign(lines.size(), curl_slist{});
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    headerLines_[i].data = headerText_.data() + at;
    headerLines_[i].next = i + 1 < lines.size() ? &headerLines_[i + 1] : nullptr;
    at += lines[i].size() + 1;
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerLines_.empty() ? nullptr : headerLines_.data());
}

void Transfer::streamRequestBody(std::optional<std::uint64_t> length) {
  uploading_ = true;
  uploadLength_ = length;
  curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onRequestBody);
  curl_easy_setopt(easy_, CURLOPT_READDATA, this);
  // A size of -1 tells curl that the length is unknown.
  curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE,
                   length ? static_cast<curl_off_t>(*length) : static_cast<curl_off_t>(-1));
}

void Transfer::limitResponseHeaderWait(std::chrono::steady_clock::duration limit) { headerLimit_ = limit; }

Result<void> Transfer::start() {
  if (!multi_->add(*this)) return Error("the HTTP client could not start the request");
  running_ = true;
  return {};
}

Task<Result<ResponseHead>> Transfer::readHead() {
  for (;;) {
    // Blocks that arrived are handed out before any error is reported. The block is moved out, so
    // lastFinalHead is no substitute for keeping it.
    if (headsRead_ < heads_.size()) co_return std::move(heads_[headsRead_++]);
    if (ended_) {
      if (error_) co_return *error_;
      co_return Error("the server ended the exchange without an answer");
    }
    // One wake-up serves header blocks, body bytes and the end alike, so the conditions are
    // checked again after each.
    co_await readerWakeup_.wait();
  }
}

std::optional<ResponseHead> Transfer::lastFinalHead() const {
  for (auto head = heads_.rbegin(); head != heads_.rend(); ++head) {
    if (!head->informational()) return *head;
  }
  return std::nullopt;
}

// Buffered bytes are delivered before the end or an error. `into` must not be empty, since a count
// of 0 reads as the end of the body.
Task<Result<std::size_t>> Transfer::readBody(std::span<std::uint8_t> into) {
  for (;;) {
    if (bodyBuffered() > 0) {
      const std::size_t count = std::min(into.size(), bodyBuffered());
      std::memcpy(into.data(), body_.data() + bodyRead_, count);
      bodyRead_ += count;
      compact(body_, bodyRead_);
      // Comes after the bytes were taken out, because resuming may append to the same buffer
      // through onBody.
      if (receivePaused_ && bodyBuffered() < buffering_.body) resume(CURLPAUSE_RECV);
      co_return count;
    }
    if (ended_) {
      if (error_) co_return *error_;
      co_return std::size_t{0};
    }
    co_await readerWakeup_.wait();
  }
}

// A piece is taken whole once the buffer is below the bound: with 127 KiB held of 128, a 64 KiB
// piece still goes in. `bytes` is only a view and must stay valid until the task completes.
Task<Result<void>> Transfer::writeBody(ByteView bytes) {
  for (;;) {
    if (ended_) {
      if (error_) co_return *error_;
      co_return Result<void>{};
    }
    if (uploadBuffered() < buffering_.upload) {
      compact(upload_, uploadSent_, bytes.size());
      upload_.insert(upload_.end(), bytes.begin(), bytes.end());
      if (sendPaused_) resume(CURLPAUSE_SEND);
      co_return Result<void>{};
    }
    co_await writerWakeup_.wait();
  }
}

void Transfer::endBody() {
  uploadEnded_ = true;
  // A paused curl would not ask for more by itself and so would never learn that the body has
  // ended.
  if (sendPaused_) resume(CURLPAUSE_SEND);
}

void Transfer::cancel(Error error) { stop(std::move(error)); }

void Transfer::finish(CURLcode code) {
  if (code == CURLE_OK) {
    stop(std::nullopt);
  } else {
    stop(curlError(code, errorText_));
  }
}

// The first call decides the outcome; later ones return at once. The result is recorded before the
// wake-ups, so both waiters find `ended_` set when they look again.
void Transfer::stop(std::optional<Error> error) {
  if (!running_) return;
  running_ = false;
  ended_ = true;
  error_ = std::move(error);
  multi_->remove(*this);
  headerTimer_.cancel();
  readerWakeup_.notify();
  writerWakeup_.notify();
}

void Transfer::resume(int pausedDirection) {
  (pausedDirection == CURLPAUSE_RECV ? receivePaused_ : sendPaused_) = false;
  if (!running_) return;
  // curl_easy_pause sets both directions at once; the other one keeps its state. It may hand held answer
  // bytes to onBody right here, which may pause receiving again.
  curl_easy_pause(easy_, (receivePaused_ ? CURLPAUSE_RECV : 0) | (sendPaused_ ? CURLPAUSE_SEND : 0));
}

void Transfer::requestSent() {
  if (!headerLimit_ || parser_.finalSeen()) return;
  // Setting a new expiry cancels an earlier wait, whose handler then gets an error and returns, so
  // a repeated call just restarts the clock.
  headerTimer_.expires_after(*headerLimit_);
  headerTimer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    auto self = weak.lock();
    // The timer may already have expired when it is cancelled, and the handler then sees no error;
    // checking for the final head again covers that.
    if (error || !self || self->parser_.finalSeen()) return;
    self->stop(Error("timeout awaiting response headers", ErrorKind::timeout));
  });
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  // The bound is checked before the append, so the buffer can exceed it by one curl write.
  if (transfer->bodyBuffered() >= transfer->buffering_.body) {
    // curl keeps these bytes and stops reading the socket until readBody resumes it.
    transfer->receivePaused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  compact(transfer->body_, transfer->bodyRead_, length);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  transfer->body_.insert(transfer->body_.end(), bytes, bytes + length);
  transfer->readerWakeup_.notify();
  return length;
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (auto head = transfer->parser_.line({data, length})) {
    // An informational block leaves the clock running.
    if (!head->informational()) transfer->headerTimer_.cancel();
    transfer->heads_.push_back(std::move(*head));
    transfer->readerWakeup_.notify();
  }
  return length;
}

std::size_t Transfer::onRequestBody(char* into, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  if (transfer->uploadBuffered() == 0) {
    // Returning 0 ends the body for curl, so a buffer that is only empty for now must pause
    // instead.
    if (transfer->uploadEnded_) {
      transfer->requestSent();
      return 0;
    }
    transfer->sendPaused_ = true;
    return CURL_READFUNC_PAUSE;
  }
  const std::size_t length = std::min(size * count, transfer->uploadBuffered());
  std::memcpy(into, transfer->upload_.data() + transfer->uploadSent_, length);
  transfer->uploadSent_ += length;
  transfer->uploadTotal_ += length;
  transfer->writerWakeup_.notify();
  // With a known length curl need not ask again after the last byte, so the clock starts here: for
  // length 10, reads of 6 and 4 start it at the second.
  if (transfer->uploadLength_ && transfer->uploadTotal_ >= *transfer->uploadLength_) transfer->requestSent();
  return length;
}

int Transfer::onRequestStart(void* self, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(self);
  // Without a body the request goes out right after this; with one, the end of the body starts the clock.
  if (!transfer->uploading_) transfer->requestSent();
  return CURL_PREREQFUNC_OK;
}

}  // namespace quill::httpclient
