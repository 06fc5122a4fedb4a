#include "http2/exchange.hpp"

#include "http2/connection.hpp"
#include "http2/request_target.hpp"
#include "http2/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace quill::http2 {
namespace {

// What HTTP/2 adds to each field when it measures a header list.
constexpr std::size_t kFieldOverhead = 32;

// Several "cookie" fields (HTTP/2 lets a client split them) become one, joined by "; ", as HTTP/1.1 servers
// behind a proxy expect.
void joinCookies(http::Headers& headers) {
  // Most requests carry none, which the list tells at once.
  if (!headers.has("cookie")) return;
  auto cookies = headers.values("cookie");
  if (cookies.size() < 2) return;
  std::string joined;
  for (auto cookie : cookies) {
    if (!joined.empty()) joined += "; ";
    joined.append(cookie);
  }
  http::Headers merged;
  bool placed = false;
  for (const auto& field : headers) {
    if (!http::equalsIgnoringCase(field.name, "cookie")) {
      merged.add(field.name, field.value);
    } else if (!placed) {
      merged.add(field.name, joined);
      placed = true;
    }
  }
  headers = std::move(merged);
}

Error unsentError(int code) {
  if (code == NGHTTP2_ERR_FRAME_SIZE_ERROR) {
    return Error("http2: the answer's header fields are too large to send (over 64 KiB as one header block)",
                 ErrorKind::unsent);
  }
  return Error(std::string("http2: the answer's header block could not be sent: ") + nghttp2_strerror(code),
               ErrorKind::unsent);
}

// The emptied header lists of finished exchanges, kept per thread with their room for the next ones: the
// request's and the answer's list each cost an allocation otherwise, and so does each of their values too long
// to be held in place (a user agent, a date, a content type).
class SpareHeaderLists {
 public:
  static void give(http::Headers& list) {
    // Only a list of a typical size is kept: one that held a huge request's fields goes, and so does the room of
    // a long value.
    if (list.capacity() == 0 || list.capacity() > kLargestKept) return;
    auto* spares = kept();
    if (spares == nullptr || spares->size() >= kKept) return;
    list.clearKeepingRoomUpTo(kLongestValueKept);
    spares->push_back(std::move(list));
  }

  static void take(http::Headers& list) {
    auto* spares = kept();
    if (spares == nullptr || spares->empty()) return;
    list.swap(spares->back());
    spares->pop_back();
  }

 private:
  static constexpr std::size_t kKept = 256;
  static constexpr std::size_t kLargestKept = 16;
  static constexpr std::size_t kLongestValueKept = 256;

  static std::vector<http::Headers>* kept() { return keptForThread<SpareHeaderLists, std::vector<http::Headers>>(); }
};

}  // namespace

Exchange::Exchange(std::shared_ptr<Connection> connection, std::int32_t streamId)
    : connection_(std::move(connection)), streamId_(streamId) {
  SpareHeaderLists::take(headers);
  SpareHeaderLists::take(header_);
}

Exchange::~Exchange() {
  SpareHeaderLists::give(headers);
  SpareHeaderLists::give(header_);
}

// --- Request.

bool Exchange::addRequestField(std::string_view name, std::string_view value) {
  headerListSize_ += name.size() + value.size() + kFieldOverhead;
  if (headerListSize_ > kMaxHeaderListSize) {
    headerListTooLarge_ = true;
    // A block a little over is read to its end and answered 431; one far over is abandoned, since libnghttp2
    // checks every field it hands on, and a block that references one large table entry a million times is
    // gigabytes of fields.
    return headerListSize_ <= kAbandonedHeaderListSize;
  }
  if (name.empty() || name.front() != ':') {
    // Room for a typical request's fields at once, rather than growing one at a time.
    if (headers.empty()) headers.reserve(8);
    headers.add(name, value);
  } else if (name == ":method") {
    copyInto(method, value);
  } else if (name == ":scheme") {
    copyInto(scheme, value);
  } else if (name == ":authority") {
    copyInto(authority, value);
  } else if (name == ":path") {
    if (!parseRequestTarget(value, targetOf(*this))) pathRefused_ = true;
  }
  return true;
}

bool Exchange::addTrailerField(std::string_view name, std::string_view value) {
  trailerListSize_ += name.size() + value.size() + kFieldOverhead;
  return trailerListSize_ <= kMaxHeaderListSize;
}

Result<void> Exchange::completeRequest(std::string_view remote) {
  copyInto(remoteAddress, remote);
  if (pathRefused_) return Error("http2: malformed request path");
  if (authority.empty()) {
    if (auto host = headers.get("host")) authority.assign(*host);
  }
  joinCookies(headers);
  if (auto length = headers.get("content-length")) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (error == std::errc() && end == length->data() + length->size()) contentLength = value;
  }
  // A request that ended with its headers has no body: its length is known.
  if (bodyEnded_ && in_.empty()) contentLength = 0;
  return {};
}

void Exchange::receiveBody(const std::uint8_t* data, std::size_t length) {
  if (closed_) {
    nghttp2_session_consume(connection_->session(), streamId_, length);
    return;
  }
  if (discardingBody_) {
    discardBody(length);
    lingerOrStop();
    return;
  }
  if (inStart_ == in_.size()) {
    in_.clear();
    inStart_ = 0;
  } else if (inStart_ >= in_.size() - inStart_) {
    // A handler that reads a little behind the client never empties the buffer: the bytes it took go once
    // they are as many as those still unread, or the buffer would grow with the whole upload.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inStart_));
    inStart_ = 0;
  }
  in_.insert(in_.end(), data, data + length);
  bodyReady_.notify();
}

void Exchange::endOfBody() {
  bodyEnded_ = true;
  bodyReady_.notify();
}

Task<Result<std::size_t>> Exchange::readBody(std::span<std::uint8_t> into) {
  for (;;) {
    if (std::size_t available = in_.size() - inStart_; available > 0) {
      std::size_t n = std::min(available, into.size());
      std::memcpy(into.data(), in_.data() + inStart_, n);
      inStart_ += n;
      if (inStart_ == in_.size()) {
        in_.clear();
        inStart_ = 0;
      }
      // Only bytes the handler really took open the window again: that is the upload's back-pressure.
      nghttp2_session_consume(connection_->session(), streamId_, n);
      connection_->outputReady().notify();
      co_return n;
    }
    if (bodyLost_ || (closed_ && !bodyEnded_)) co_return Error(closeReason_, ErrorKind::closed);
    if (bodyEnded_) co_return std::size_t{0};
    if (aborted_) co_return Error("http2: the answer was aborted", ErrorKind::closed);
    co_await bodyReady_.wait();
  }
}

const CancelContext::Ptr& Exchange::cancellation() const {
  if (!cancellation_) {
    cancellation_ = CancelContext::root(connection_->executor());
    if (closed_) cancellation_->cancel();
  }
  return cancellation_;
}

// --- Answer.

std::optional<Error> Exchange::unusable() const {
  if (closed_) return Error(closeReason_, ErrorKind::closed);
  if (aborted_) return Error("http2: the answer was aborted", ErrorKind::closed);
  // Body bytes wait for a final status to take the place of the one that could not be sent; none is implied.
  if (unsent_) return *unsent_;
  return std::nullopt;
}

http::Headers& Exchange::header() {
  // Room for a typical answer's fields at once, rather than growing one at a time.
  if (header_.empty()) header_.reserve(8);
  return header_;
}

void Exchange::writeHeader(int status) {
  if (closed_ || aborted_ || status_ != 0) return;
  // 101 has no meaning in HTTP/2, and a code outside 100..999 would make the peer reject the stream.
  if (status == 101 || status < 100 || status > 999) status = 500;
  if (status < 200) {
    sendInformational(status);
    return;
  }
  setFinalStatus(status);
}

void Exchange::sendInformational(int status) {
  // Each one waits in the session's queue, fields copied, until the peer takes it: a local server sending
  // thousands while the peer reads nothing must not pile them up.
  if (informational_ >= kMaxInformational) return;
  FieldBlock informational;
  informational.addStatus(status);
  informational.addFields(header_);
  auto fields = informational.fields();
  const std::size_t size = fieldListSize(fields.data(), fields.size());
  if (pendingOutput() + size > kResponseBufferHigh) return;
  if (nghttp2_submit_headers(connection_->session(), NGHTTP2_FLAG_NONE, streamId_, nullptr, fields.data(),
                             fields.size(), nullptr) != 0) {
    return;
  }
  ++informational_;
  informationalQueued_ += size;
  connection_->outputReady().notify();
}

void Exchange::setFinalStatus(int status) {
  unsent_.reset();
  status_ = status;
  finalFields_.addStatus(status);
  finalFields_.addFields(header_);
  finalFields_.addDateIfMissing();
  declaredLength_ = finalFields_.contentLength();
}

bool Exchange::bodyAllowed() const noexcept { return status_ != 204 && status_ != 304; }

Result<bool> Exchange::admitBody(std::uint64_t length) {
  if (auto error = unusable()) return *error;
  if (status_ == 0) setFinalStatus(200);
  if (!bodyAllowed()) return Error("http: request method or response status code does not allow body");
  // A HEAD answer carries the headers of the GET answer and no body; the bytes are dropped.
  if (methodIs("HEAD")) return false;
  if (declaredLength_ && written_ + length > *declaredLength_) {
    return Error("http2: handler wrote more than the declared Content-Length");
  }
  written_ += length;
  return true;
}

Task<Result<void>> Exchange::write(ByteView bytes) {
  auto admitted = admitBody(bytes.size());
  if (!admitted) co_return admitted.error();
  if (!*admitted) co_return Result<void>{};
  while (!bytes.empty()) {
    while (pendingOutput() >= kResponseBufferLow) {
      co_await spaceReady_.wait();
      if (auto error = unusable()) co_return *error;
    }
    std::size_t take = std::min(bytes.size(), kResponseBufferHigh - pendingOutput());
    if (outStart_ > 0 && out_.size() + take > out_.capacity()) {
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outStart_));
      outStart_ = 0;
    }
    // Grown uninitialised, then copied in one go: inserting through the kept-blocks allocator would construct
    // the bytes one at a time.
    const std::size_t at = out_.size();
    out_.resize(at + take);
    std::memcpy(out_.data() + at, bytes.data(), take);
    bytes = bytes.subspan(take);
    sendPending();
  }
  co_return Result<void>{};
}

bool Exchange::writeFromNow(http::BodySource& source, std::uint64_t offset, std::uint64_t length) {
  // A small body is read at once into the stream's buffer: the answer then needs no wait for the writer to
  // come round, which costs more than the copy. Its frames are the same, the last one ending the stream just
  // as the source's would. Anything else, a failed read included, is left to writeFrom, so that it fails
  // there as it always did; and so is a body before the final status, whose declared length is not known yet.
  if (length == 0 || length > kSmallSourceCopy || pendingOutput() + length > kResponseBufferLow) return false;
  if (unusable() || status_ == 0 || !bodyAllowed() || methodIs("HEAD")) return false;
  if (declaredLength_ && written_ + length > *declaredLength_) return false;
  const std::size_t size = static_cast<std::size_t>(length);
  if (outStart_ > 0 && out_.size() + size > out_.capacity()) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outStart_));
    outStart_ = 0;
  }
  const std::size_t at = out_.size();
  out_.resize(at + size);
  if (!source.read(offset, std::span(out_).subspan(at))) {
    out_.resize(at);
    return false;
  }
  written_ += length;
  bufferEndsAnswer_ = declaredLength_ && written_ == *declaredLength_;
  sendPending();
  return true;
}

Task<Result<void>> Exchange::writeFrom(http::BodySource& source, std::uint64_t offset, std::uint64_t length) {
  if (writeFromNow(source, offset, length)) co_return Result<void>{};
  auto admitted = admitBody(length);
  if (!admitted) co_return admitted.error();
  if (!*admitted || length == 0) co_return Result<void>{};
  source_ = &source;
  sourceAt_ = offset;
  sourceLeft_ = length;
  sourceEndsAnswer_ = declaredLength_ && written_ == *declaredLength_;
  sendPending();
  std::optional<Error> failure;
  while (sourceLeft_ > 0 && !sourceError_ && !(failure = unusable())) co_await spaceReady_.wait();
  // The source goes with the caller: nothing may read it once this returns.
  source_ = nullptr;
  sourceLeft_ = 0;
  if (sourceError_) co_return *sourceError_;
  if (failure) co_return *failure;
  co_return Result<void>{};
}

Task<Result<void>> Exchange::flush() {
  if (auto error = unusable()) co_return *error;
  if (status_ == 0) setFinalStatus(200);
  // libnghttp2 would refuse a block this large only once it packs the frame, after the handler has gone on to
  // the body; told now, the handler can give another answer in its place. Waiting for the block to go out
  // instead would cost every answer a turn of the writer and a write of its own. Any other refusal is still
  // reported by the session, to the handler's next write or, once it has returned, as a 502.
  if (!submitted_ && finalFields_.deflateBound() > kMaxSendHeaderBlock) {
    answerUnsent(NGHTTP2_ERR_FRAME_SIZE_ERROR);
    co_return *unsent_;
  }
  sendPending();
  co_return Result<void>{};
}

void Exchange::abort() {
  if (closed_ || aborted_ || returned_) return;
  aborted_ = true;
  nghttp2_submit_rst_stream(connection_->session(), NGHTTP2_FLAG_NONE, streamId_, NGHTTP2_INTERNAL_ERROR);
  connection_->outputReady().notify();
  bodyReady_.notify();
  spaceReady_.notify();
}

void Exchange::handlerReturned() {
  returned_ = true;
  if (closed_) return;
  // Body bytes nobody will read must not hold the connection's window.
  discardingBody_ = true;
  if (std::size_t unread = in_.size() - inStart_; unread > 0) {
    discardBody(unread);
    in_ = Bytes();
    inStart_ = 0;
  }
  if (aborted_) return;
  lingerOrStop();
  if (status_ == 0) setFinalStatus(unsent_ ? 502 : 200);
  if (!submitted_) {
    submit(!trailers_.empty());
  } else if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(connection_->session(), streamId_);
  }
  connection_->outputReady().notify();
}

void Exchange::answerSent() {
  answerSent_ = true;
  lingerOrStop();
}

void Exchange::informationalSent(const nghttp2_headers& block) {
  informationalGone(fieldListSize(block.nva, block.nvlen));
}

void Exchange::blockNotSent(const nghttp2_headers& block, int error) {
  const BlockKind kind = blockKindOf(block);
  // An informational answer is only a hint: the final one follows all the same.
  if (kind == BlockKind::informational) {
    informationalGone(fieldListSize(block.nva, block.nvlen));
    return;
  }
  // A stream closing or a session ending anyway is no fault of the block.
  if (closed_ || error == NGHTTP2_ERR_STREAM_CLOSED || error == NGHTTP2_ERR_STREAM_CLOSING ||
      error == NGHTTP2_ERR_SESSION_CLOSING) {
    return;
  }
  if (kind == BlockKind::trailers) {
    // The status and the body are out: the answer can only be broken off, or the peer would wait for its end.
    nghttp2_submit_rst_stream(connection_->session(), NGHTTP2_FLAG_NONE, streamId_, NGHTTP2_INTERNAL_ERROR);
    connection_->outputReady().notify();
    return;
  }
  answerUnsent(error);
}

void Exchange::answerUnsent(int error) {
  // Nothing of the answer went out: its status, fields, buffered body and trailers go with its block (the
  // session holds no more of it), and a waiting write or flush reports why. The handler may then write another
  // final status; one that returns without doing so gets a 502, as a proxy answers for a server whose answer
  // it cannot pass on.
  unsent_ = unsentError(error);
  status_ = 0;
  submitted_ = false;
  deferred_ = false;
  finalFields_.clear();
  declaredLength_.reset();
  header_.clear();
  trailers_.clear();
  written_ = 0;
  out_.clear();
  outStart_ = 0;
  bufferEndsAnswer_ = false;
  sourceEndsAnswer_ = false;
  spaceReady_.notify();
  if (returned_ && !aborted_) {
    setFinalStatus(502);
    submit(false);
    connection_->outputReady().notify();
  }
}

void Exchange::informationalGone(std::size_t size) {
  informationalQueued_ -= std::min(size, informationalQueued_);
  if (pendingOutput() < kResponseBufferLow) spaceReady_.notify();
}

void Exchange::discardBody(std::size_t length) {
  const auto& limits = connection_->limits();
  // The connection's window always comes back, or the other streams would stall; the stream's only within the
  // allowance, so that an upload nobody reads comes to a halt.
  nghttp2_session_consume_connection(connection_->session(), length);
  if (discarded_ + length <= limits.unreadBodyBytes) {
    nghttp2_session_consume_stream(connection_->session(), streamId_, length);
  }
  discarded_ += length;
  connection_->outputReady().notify();
}

void Exchange::lingerOrStop() {
  // While the handler runs the body is its own, and a reset would cut an answer still being sent.
  if (closed_ || aborted_ || uploadStopped_ || !returned_ || !answerSent_) return;
  const auto& limits = connection_->limits();
  if (discarded_ > limits.unreadBodyBytes) {
    stopUpload();
    return;
  }
  if (lingering_) return;
  lingering_ = true;
  lingerTimer_.emplace(connection_->executor());
  lingerTimer_->expires_after(limits.unreadBodyTime);
  lingerTimer_->async_wait([exchange = shared_from_this()](boost::system::error_code error) {
    if (!error) exchange->stopUpload();
  });
}

void Exchange::stopUpload() {
  if (closed_ || uploadStopped_) return;
  uploadStopped_ = true;
  if (lingerTimer_) lingerTimer_->cancel();
  // Without error: the answer is complete, the client need only stop sending.
  nghttp2_submit_rst_stream(connection_->session(), NGHTTP2_FLAG_NONE, streamId_, NGHTTP2_NO_ERROR);
  connection_->outputReady().notify();
}

void Exchange::submit(bool withBody) {
  submitted_ = true;
  // Borrowed: the block stays until the stream is gone, and the session packs the frame before that or never.
  auto fields = finalFields_.fields(true);
  nghttp2_data_provider provider = Connection::dataProvider(*this);
  nghttp2_submit_response(connection_->session(), streamId_, fields.data(), fields.size(),
                          withBody ? &provider : nullptr);
}

void Exchange::sendPending() {
  if (!submitted_) {
    submit(true);
  } else if (deferred_ && (buffered() > 0 || sourceLeft_ > 0)) {
    deferred_ = false;
    nghttp2_session_resume_data(connection_->session(), streamId_);
  }
  connection_->outputReady().notify();
}

ssize_t Exchange::nextFrameLength(std::size_t maxLength, std::uint32_t* flags) {
  if (aborted_) {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t length = 0;
  bool last = false;
  if (std::size_t available = buffered(); available > 0) {
    length = std::min(maxLength, available);
    last = (returned_ || bufferEndsAnswer_) && length == available;
  } else if (sourceLeft_ > 0) {
    length = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, sourceLeft_));
    // Ending with the source's last frame spares an empty one after the handler's return.
    last = sourceEndsAnswer_ && length == sourceLeft_;
  } else if (returned_) {
    last = true;
  } else {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (length > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (last) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    attachTrailers(flags);
  }
  return static_cast<ssize_t>(length);
}

void Exchange::attachTrailers(std::uint32_t* flags) {
  if (trailers_.empty()) return;
  FieldBlock block;
  block.addFields(trailers_);
  if (block.empty()) return;
  auto fields = block.fields();
  if (nghttp2_submit_trailer(connection_->session(), streamId_, fields.data(), fields.size()) == 0) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  }
}

bool Exchange::copyFrame(OutputBatch& out, const std::uint8_t* frameHeader, std::size_t length) {
  if (buffered() > 0) {
    out.append(frameHeader, kFrameHeaderLength);
    out.append(out_.data() + outStart_, length);
    outStart_ += length;
    if (outStart_ == out_.size()) {
      out_.clear();
      outStart_ = 0;
    }
    if (pendingOutput() < kResponseBufferLow) spaceReady_.notify();
    return true;
  }
  if (source_ == nullptr || length > sourceLeft_) return false;
  auto frame = out.extend(kFrameHeaderLength + length);
  std::memcpy(frame.data(), frameHeader, kFrameHeaderLength);
  if (auto read = source_->read(sourceAt_, frame.subspan(kFrameHeaderLength)); !read) {
    out.drop(frame.size());
    sourceError_ = read.error();
    spaceReady_.notify();
    return false;
  }
  sourceAt_ += length;
  sourceLeft_ -= length;
  if (sourceLeft_ == 0) spaceReady_.notify();
  return true;
}

void Exchange::closed(const char* reason, bool giveBackWindow) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = reason;
  if (std::size_t unread = in_.size() - inStart_; unread > 0) {
    if (giveBackWindow) nghttp2_session_consume_connection(connection_->session(), unread);
    bodyLost_ = true;
  }
  in_ = Bytes();
  inStart_ = 0;
  out_ = decltype(out_)();
  outStart_ = 0;
  finalFields_.clear();
  if (lingerTimer_) lingerTimer_->cancel();
  if (cancellation_) cancellation_->cancel();
  bodyReady_.notify();
  spaceReady_.notify();
}

}  // namespace quill::http2
