#include "standin/tunnel_session.hpp"

#include "base/log.hpp"
#include "base/signal.hpp"
#include "base/spawn.hpp"
#include "http2/wakeup.hpp"
#include "standin/forwarded_fields.hpp"
#include "standin/forwarded_stream.hpp"
#include "standin/no_live_tunnel.hpp"
#include "standin/tunnel_client_limits.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <exception>
#include <unordered_map>

namespace quill::standin {
namespace {

// The client side of one HTTP/2 connection on libnghttp2: a reader feeding the session what the program sends,
// a writer sending what the session produces, and one forwarding task per visitor request. Callbacks only
// change state and wake tasks; the first loop to end closes the byte stream, which ends the other.
class ClientSession final : public TunnelSession, public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream)
      : executor_(executor), stream_(std::move(stream)), ended_(executor) {}

  ~ClientSession() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Result<void> open(Options options);
  void startLoops();

  Task<> forward(http::ResponseWriter& response, http::Request& request, std::string domain) override;
  Task<> ended() override { return ended_.wait(); }
  bool alive() const override {
    // stopping_ is tested first because session_ can still be null after a failed open, which
    // start follows with close. The nghttp2 check turns false once no new request may be
    // submitted, for instance after a GOAWAY, although running streams may go on.
    return !stopping_ && nghttp2_session_check_request_allowed(session_) != 0;
  }
  void close() override { stop(); }

 private:
  void spawnLoop(Task<> (ClientSession::*loop)(), const char* what);
  Task<> reader();
  Task<> writer();
  void stop();
  void finish();

  Task<> passAnswer(http::ResponseWriter& response, const http::Request& request, ForwardedStream& stream);
  Task<> sendBody(http::Request& request, ForwardedStream& stream);
  void settle(ForwardedStream& stream);
  // The pointer is borrowed from streams_ and good only until the entry is erased; a task that
  // waits needs its own shared_ptr, as forward has.
  ForwardedStream* find(std::int32_t streamId) const;

  // userData is the pointer that open gave to nghttp2_session_client_new2.
  static ClientSession& self(void* userData) { return *static_cast<ClientSession*>(userData); }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* userData);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                         std::size_t length, void* userData);
  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* userData);
  static ssize_t readUpload(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* userData);

  asio::any_io_executor executor_;
  std::shared_ptr<ByteStream> stream_;
  nghttp2_session* session_ = nullptr;
  // Streams by id, from the request's submission to the stream's close.
  std::unordered_map<std::int32_t, std::shared_ptr<ForwardedStream>> streams_;
  http2::Wakeup outputReady_;
  Signal ended_;
  int loopsRunning_ = 0;
  bool stopping_ = false;
  bool finished_ = false;  // the loops are over: no session call follows
};

// Creates the session and queues its first frames; nothing goes out until the writer runs.
Result<void> ClientSession::open(Options options) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error("standin: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return Error("standin: out of memory");
  }
  // The window opens only as visitors take the answer's bytes: download back-pressure.
  nghttp2_option_set_no_auto_window_update(option, 1);
  if (!options.acknowledgePings) nghttp2_option_set_no_auto_ping_ack(option, 1);

  int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  // nghttp2 copies both the options and the callbacks into the session, so they can be freed here
  // whether or not the creation worked.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return Error(std::string("standin: ") + nghttp2_strerror(rv));

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  }};
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The SETTINGS value covers streams only, so the connection's window needs its own WINDOW_UPDATE
  // on stream 0: 16777216 - 65535 = 16711681 bytes more.
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rv != 0) return Error(std::string("standin: ") + nghttp2_strerror(rv));
  return {};
}

void ClientSession::startLoops() {
  spawnLoop(&ClientSession::reader, "tunnel session reader");
  spawnLoop(&ClientSession::writer, "tunnel session writer");
}

void ClientSession::spawnLoop(Task<> (ClientSession::*loop)(), const char* what) {
  ++loopsRunning_;
  // The handler's shared_ptr keeps the session alive until the loop has ended, even if nobody else
  // holds it. It also runs when the loop threw, so the count reaches 0 either way and the last
  // loop out calls finish.
  asio::co_spawn(executor_, (this->*loop)(), [self = shared_from_this(), what](std::exception_ptr failure) {
    if (failure) {
      logTaskFailure(what, failure);
      self->stop();
    }
    if (--self->loopsRunning_ == 0) self->finish();
  });
}

Task<> ClientSession::reader() {
  Bytes buffer(kReadChunk);
  while (!stopping_) {
    auto received = co_await stream_->read(buffer);
    // The session may have been stopped during the read, so the flag is tested again before the
    // bytes are used.
    if (stopping_ || !received) break;
    ssize_t rv = nghttp2_session_mem_recv(session_, buffer.data(), *received);
    // No callback here asks nghttp2 to pause, so anything but the full count means the input could
    // not be processed and the connection is over.
    if (rv < 0 || static_cast<std::size_t>(rv) != *received) break;
    // Input can call for output, such as a SETTINGS acknowledgement, which nghttp2 only queues.
    outputReady_.notify();
    if (nghttp2_session_want_read(session_) == 0) break;
  }
  stop();
}

Task<> ClientSession::writer() {
  Bytes batch;
  // The loop below may add one more piece when the batch is a byte short of kWriteBatch; the extra
  // room spares a reallocation then.
  batch.reserve(kWriteBatch + kReadChunk);
  while (!stopping_) {
    batch.clear();
    bool failed = false;
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) failed = true;
      if (n <= 0) break;
      // Copied, because the pointer is valid only until the next nghttp2_session_mem_send call.
      batch.insert(batch.end(), data, data + n);
    }
    if (failed) break;
    if (batch.empty()) {
      // With nothing to send and neither direction wanted any more, the connection has run its
      // course; otherwise the writer sleeps until someone queues output.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
      co_await outputReady_.wait();
      continue;
    }
    auto sent = co_await stream_->write(batch);
    if (sent.error) break;
  }
  stop();
}

// Can be called from either loop, from close or after a failure; the first call does the work.
// Closing the byte stream ends a pending read or write, and the notification frees a writer that
// is waiting for output.
void ClientSession::stop() {
  if (stopping_) return;
  stopping_ = true;
  stream_->close();
  outputReady_.notify();
}

void ClientSession::finish() {
  // Set before the streams are closed, so that the forwarding tasks this wakes find it and leave
  // the session alone.
  finished_ = true;
  // Moved out first, so that the loop runs over a map nothing else can change.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->close();
  ended_.fire();
}

ForwardedStream* ClientSession::find(std::int32_t streamId) const {
  auto found = streams_.find(streamId);
  return found == streams_.end() ? nullptr : found->second.get();
}

Task<> ClientSession::forward(http::ResponseWriter& response, http::Request& request, std::string domain) {
  auto keepAlive = shared_from_this();
  if (!alive()) {
    co_await answerNoLiveTunnel(response, domain);
    co_return;
  }
  // A body is sent unless the request has none; then END_STREAM goes with the HEADERS, as from any gateway. A
  // GET or HEAD of unknown length counts as bodiless: an HTTP/2 visitor's come so, and the seam cannot tell.
  const bool unknownLength = !request.contentLength.has_value();
  const bool withBody = unknownLength ? request.method != "GET" && request.method != "HEAD"
                                      : *request.contentLength > 0;
  ForwardedFields fields(request, domain);
  nghttp2_data_provider provider{};
  provider.read_callback = readUpload;
  auto nv = fields.fields();
  std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), withBody ? &provider : nullptr, nullptr);
  if (id < 0) {
    co_await answerNoLiveTunnel(response, domain);
    co_return;
  }
  auto stream = std::make_shared<ForwardedStream>(id);
  streams_.emplace(id, stream);
  outputReady_.notify();
  if (withBody) {
    co_await (passAnswer(response, request, *stream) || sendBody(request, *stream));
  } else {
    co_await passAnswer(response, request, *stream);
  }
  settle(*stream);
}

// Each turn of the loop handles the most urgent thing the stream holds: heads before body, body
// before trailers, and a wait only when nothing is left. Every wait can change the state, so the
// loop starts again from the top after it.
Task<> ClientSession::passAnswer(http::ResponseWriter& response, const http::Request& request,
                                 ForwardedStream& stream) {
  const auto& visitorGone = request.cancellation();
  for (;;) {
    while (!stream.heads.empty()) {
      AnswerHead head = std::move(stream.heads.front());
      stream.heads.pop_front();
      // The writer keeps its fields for the final answer; each head carries only its own.
      response.header().clear();
      for (const auto& field : head.fields) response.header().add(field.name, field.value);
      response.writeHeader(head.status);
    }
    // Closed without END_STREAM means the answer was cut off. Aborting keeps it from ending like a
    // complete one, even if some bytes are still buffered.
    if (stream.closed && !stream.answerEnded) {
      response.abort();
      co_return;
    }
    if (stream.bodyBuffered() > 0) {
      Bytes piece = stream.takeBody(kPieceSize);
      auto written = co_await response.write(piece);
      // The window opens again only as the visitor takes the bytes (or as they are dropped with the visitor).
      if (!finished_) {
        // finished_ is read after the write because the session can end during it. The bytes are
        // given back even if the write failed, since they also count against the connection window
        // that all streams share.
        nghttp2_session_consume(session_, stream.id(), piece.size());
        outputReady_.notify();
      }
      if (!written) co_return;
      continue;
    }
    // Reached only with an empty body buffer, so trailers cannot overtake answer bytes.
    if (stream.answerEnded) {
      for (const auto& field : stream.trailers) response.trailers().add(field.name, field.value);
      co_return;
    }
    if (visitorGone->cancelled()) co_return;
    co_await (stream.changed.wait() || visitorGone->done());
  }
}

// Reads the visitor's body ahead into the stream's upload buffer, from which readUpload takes it
// at the pace the program's flow control allows.
Task<> ClientSession::sendBody(http::Request& request, ForwardedStream& stream) {
  Bytes piece(kPieceSize);
  while (!stream.closed && !stream.uploadEnded) {
    // Tested before a read, so the buffer can pass the mark by up to one piece: at 262143 bytes
    // another 65536 may come, which makes 327679.
    if (stream.uploadBuffered() >= kUploadBufferHigh) {
      co_await stream.uploadSpace.wait();
      continue;
    }
    auto received = co_await request.readBody(piece);
    // The stream may have closed during the read; its id is then of no more use to nghttp2.
    if (stream.closed) break;
    if (!received) {
      // The visitor's body broke off: the program must not take a cut request for a whole one.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_CANCEL);
    } else if (*received == 0) {
      // Recorded before the resume below, so that readUpload, when called again, sees the end and
      // can flag it.
      stream.uploadEnded = true;
    } else {
      stream.appendUpload(ByteView(piece).first(*received));
    }
    // Only a provider that returned NGHTTP2_ERR_DEFERRED needs resuming; without this call nghttp2
    // would not ask for the new bytes.
    if (stream.uploadDeferred) {
      stream.uploadDeferred = false;
      nghttp2_session_resume_data(session_, stream.id());
    }
    outputReady_.notify();
    if (!received) break;
  }
  // The answer decides when forwarding is over; this side waits to be cancelled by its end.
  Signal answerPassed(executor_);
  co_await answerPassed.wait();
}

// The forwarding task is done with the stream: a stream still open is cancelled, and answer bytes nobody will
// pass on are given back to the connection's window.
void ClientSession::settle(ForwardedStream& stream) {
  // Set even when the session is finished, and before the buffer is emptied: from here on
  // onDataChunk gives new bytes back at once and readUpload supplies none.
  stream.abandoned = true;
  if (finished_) return;
  if (!stream.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_CANCEL);
  if (std::size_t unread = stream.bodyBuffered(); unread > 0) {
    nghttp2_session_consume(session_, stream.id(), unread);
    stream.takeBody(unread);
  }
  outputReady_.notify();
}

// --- nghttp2 callbacks: they change state and wake tasks, never more.

int ClientSession::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // Frames can still arrive for a stream that is no longer registered; the callbacks skip those
  // without failing the connection.
  if (ForwardedStream* stream = self(userData).find(frame->hd.stream_id)) stream->beginFieldBlock();
  return 0;
}

int ClientSession::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                            void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (ForwardedStream* stream = self(userData).find(frame->hd.stream_id)) {
    stream->addField({reinterpret_cast<const char*>(name), nameLength},
                     {reinterpret_cast<const char*>(value), valueLength});
  }
  return 0;
}

// Runs once a frame is complete. END_STREAM can sit on HEADERS, for a bodiless answer or trailers,
// as well as on DATA, and the field block is finished before the end is announced so that
// passAnswer finds its fields in place.
int ClientSession::onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  ForwardedStream* stream = self(userData).find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) stream->endFieldBlock();
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->answerEnded = true;
    stream->changed.notify();
  }
  return 0;
}

int ClientSession::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t streamId,
                               const std::uint8_t* data, std::size_t length, void* userData) {
  ForwardedStream* stream = self(userData).find(streamId);
  if (stream == nullptr || stream->abandoned) {
    // Nobody will pass these bytes on, yet they used up window. Without this, abandoned downloads
    // would slowly eat the connection's 16 MiB and stall the other streams.
    nghttp2_session_consume(session, streamId, length);
  } else {
    stream->receiveBody(ByteView(data, length));
  }
  return 0;
}

int ClientSession::onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* userData) {
  auto& client = self(userData);
  auto found = client.streams_.find(streamId);
  if (found == client.streams_.end()) return 0;
  // Taken out of the map before the erase, so the object outlives its entry while close runs.
  auto stream = std::move(found->second);
  client.streams_.erase(found);
  stream->close();
  return 0;
}

ssize_t ClientSession::readUpload(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source*, void* userData) {
  ForwardedStream* stream = self(userData).find(streamId);
  // This error makes nghttp2 reset the one stream and keep the connection.
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = stream->abandoned ? 0 : stream->takeUpload(buffer, length);
  if (n == 0 && !stream->uploadEnded) {
    // Parked until the visitor's next bytes (or, once abandoned, until the reset goes out).
    stream->uploadDeferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // If the last 10000 bytes fit into a 16384-byte buffer and the end is known, data and end go out
  // together. If the end is learned later, n is 0 and an empty DATA frame carries it.
  if (stream->uploadEnded && stream->uploadBuffered() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

std::shared_ptr<TunnelSession> TunnelSession::start(asio::any_io_executor executor, std::shared_ptr<ByteStream> stream,
                                                    Options options) {
  auto session = std::make_shared<ClientSession>(executor, std::move(stream));
  if (auto opened = session->open(options); !opened) {
    logLine(opened.error().message());
    // A failed open still yields a session rather than null: it is stopped already, so alive() is
    // false, both loops end without touching nghttp2, and finish still fires ended_ for whoever
    // waits on it.
    session->close();
  }
  session->startLoops();
  return session;
}

}  // namespace quill::standin
