#include "http2/connection.hpp"

#include "base/log.hpp"
#include "base/recycled.hpp"
#include "http/request_batch.hpp"
#include "http2/exchange.hpp"
#include "http2/settings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace quill::http2 {
namespace {

// The raw pointer that `create` gave the session; it stays valid because the connection deletes
// the session in its own destructor.
Connection& self(void* userData) { return *static_cast<Connection*>(userData); }

// libnghttp2's own allocations (a stream, its outgoing items, header buffers: a few a request) from blocks of
// 64 bytes to 1 KiB kept per thread; larger ones come straight from the heap. libnghttp2 frees without a size,
// so each block starts with its size class, and the size asked for when it came from the heap.
class SessionMemory {
 public:
  static nghttp2_mem* get() {
    static nghttp2_mem mem{nullptr, allocate, release, allocateZeroed, reallocate};
    return &mem;
  }

 private:
  static constexpr std::size_t kHeader = 16;  // keeps the block aligned as malloc's
  static constexpr std::size_t kSmallest = 64;
  static constexpr std::size_t kSizes = 5;
  static constexpr std::size_t kFromHeap = kSizes;
  // As many of each size as a connection's streams hold at once (it announces at most 250): a burst of small
  // answers then gives all its blocks back to the shelves rather than some to the heap.
  static constexpr std::size_t kKept = 256;

  // A block's header: its size class, and its size while it is out or the next kept block while it is kept.
  struct Head {
    std::size_t sizeClass;
    union {
      std::size_t size;
      Head* next;
    };
  };
  static_assert(sizeof(Head) <= kHeader);

  // Kept blocks of each size, linked through their headers: the session allocates and frees several blocks
  // for every request, and a list costs less than a vector to push and pop.
  struct Shelf {
    Head* top = nullptr;
    std::size_t count = 0;
  };
  struct Kept {
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
      for (auto& shelf : shelves) {
        while (shelf.top != nullptr) std::free(std::exchange(shelf.top, shelf.top->next));
      }
    }
    std::array<Shelf, kSizes> shelves;
  };
  static Kept* kept() { return keptForThread<SessionMemory, Kept>(); }

  static Head* head(void* pointer) {
    return reinterpret_cast<Head*>(static_cast<std::uint8_t*>(pointer) - kHeader);
  }
  static std::size_t sizeClassOf(std::size_t size) {
    if (size <= kSmallest) return 0;
    const std::size_t sizeClass = static_cast<std::size_t>(std::bit_width((size - 1) / kSmallest));
    return std::min(sizeClass, kFromHeap);
  }

  static void* allocate(std::size_t size, void*) {
    const std::size_t sizeClass = sizeClassOf(size);
    Head* block = nullptr;
    if (sizeClass != kFromHeap) {
      if (auto* blocks = kept(); blocks != nullptr && blocks->shelves[sizeClass].top != nullptr) {
        Shelf& shelf = blocks->shelves[sizeClass];
        block = std::exchange(shelf.top, shelf.top->next);
        --shelf.count;
      } else {
        block = static_cast<Head*>(std::malloc(kHeader + (kSmallest << sizeClass)));
      }
    } else {
      block = static_cast<Head*>(std::malloc(kHeader + size));
    }
    if (block == nullptr) return nullptr;
    block->sizeClass = sizeClass;
    block->size = size;
    return reinterpret_cast<std::uint8_t*>(block) + kHeader;
  }

  static void release(void* pointer, void*) {
    if (pointer == nullptr) return;
    Head* block = head(pointer);
    if (block->sizeClass != kFromHeap) {
      if (auto* blocks = kept(); blocks != nullptr && blocks->shelves[block->sizeClass].count < kKept) {
        Shelf& shelf = blocks->shelves[block->sizeClass];
        block->next = std::exchange(shelf.top, block);
        ++shelf.count;
        return;
      }
    }
    std::free(block);
  }

  static void* allocateZeroed(std::size_t count, std::size_t size, void* userData) {
    // Refuses a product that would wrap around to a small block; the test for zero keeps the
    // division valid.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* pointer = allocate(count * size, userData);
    // A block from a shelf still holds its last user's bytes, so the zeroing cannot be left to the
    // allocator.
    if (pointer != nullptr) std::memset(pointer, 0, count * size);
    return pointer;
  }

  static void* reallocate(void* pointer, std::size_t size, void* userData) {
    if (pointer == nullptr) return allocate(size, userData);
    const Head* block = head(pointer);
    const std::size_t capacity = block->sizeClass != kFromHeap ? kSmallest << block->sizeClass : block->size;
    if (block->sizeClass != kFromHeap && size <= capacity) return pointer;
    void* moved = allocate(size, userData);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, pointer, std::min(capacity, size));
    release(pointer, userData);
    return moved;
  }
};

// The answer to a request whose header list is over the announced limit; the site's handler never sees it.
class HeaderListTooLong final : public http::Handler {
 public:
  Task<> serve(http::ResponseWriter& response, http::Request&) override {
    response.header().set("Content-Type", "text/html; charset=utf-8");
    response.writeHeader(431);
    co_await response.write(asBytes("<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>"));
  }
};

// A handler's fault must not take the connection's other streams with it: its stream is reset.
void handlerFailed(Exchange& exchange, const std::exception_ptr& failure) {
  // Stays empty for an exception that is not a std::exception; the failure is then logged without
  // a reason.
  std::string what;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = std::string(": ") + e.what();
  } catch (...) {
  }
  logLine("http2: panic serving " + exchange.remoteAddress + what);
  exchange.abort();
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, http::HandlerPtr handler, std::string remoteAddress,
                       ServerLimits limits)
    : executor_(executor),
      handler_(std::move(handler)),
      headerListTooLong_(std::make_shared<HeaderListTooLong>()),
      remoteAddress_(std::move(remoteAddress)),
      limits_(limits) {}

Connection::~Connection() {
  // Null when `create` failed before the session was made.
  if (session_ != nullptr) nghttp2_session_del(session_);
}

Result<std::shared_ptr<Connection>> Connection::create(asio::any_io_executor executor, http::HandlerPtr handler,
                                                       std::string remoteAddress, ServerLimits limits) {
  auto connection = std::make_shared<Connection>(executor, std::move(handler), std::move(remoteAddress), limits);

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSent);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, onFrameNotSent);
  nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, onSendData);

  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return Error("http2: out of memory");
  }
  // The window opens only as handlers read request bodies: upload back-pressure.
  nghttp2_option_set_no_auto_window_update(options, 1);

  int rv = nghttp2_session_server_new3(&connection->session_, callbacks, connection.get(), options,
                                       SessionMemory::get());
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return Error(std::string("http2: ") + nghttp2_strerror(rv));

  rv = nghttp2_submit_settings(connection->session_, NGHTTP2_FLAG_NONE, kSettings.data(), kSettings.size());
  if (rv == 0) rv = nghttp2_session_set_local_window_size(connection->session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rv != 0) return Error(std::string("http2: ") + nghttp2_strerror(rv));
  return connection;
}

Result<void> Connection::receive(ByteView bytes) {
  // The requests of one read start as one batch; handlers may check once for all of them what has changed.
  const http::RequestBatch batch;
  Result<void> result;
  for (;;) {
    auto piece = scanner_.next(bytes);
    if (piece.bytes.empty()) break;
    if (piece.head) {
      if (std::uint32_t code = checkHead(*piece.head); code != NGHTTP2_NO_ERROR) {
        // The session ignores everything from here on and ends the connection once the GOAWAY is out.
        nghttp2_session_terminate_session(session_, code);
        break;
      }
    }
    result = feed(piece.bytes);
    if (!result) break;
  }
  startArrived();
  if (result && nghttp2_session_want_write(session_)) outputReady_.notify();
  return result;
}

void Connection::startArrived() {
  // By index: the vector keeps its room for the next read.
  for (std::size_t i = 0; i < arrived_.size(); ++i) startHandler(arrived_[i], handler_);
  arrived_.clear();
}

// Returns the error code to end the connection with, or NGHTTP2_NO_ERROR. It runs before the
// session handles the frame, so what it reads from the session is the state before that frame
// takes effect.
std::uint32_t Connection::checkHead(const FrameHead& head) {
  const bool endsBlock = (head.flags & NGHTTP2_FLAG_END_HEADERS) != 0;
  if (head.type == NGHTTP2_HEADERS || head.type == NGHTTP2_PUSH_PROMISE) {
    headerBlockBytes_ = head.length;
    headerBlockOpen_ = !endsBlock;
  } else if (head.type == NGHTTP2_CONTINUATION && headerBlockOpen_) {
    // Adds up one header block across its frames: HEADERS of 16384 bytes and a CONTINUATION of
    // 16384 count as 32768. The limit is tested only here, so a block that fits in a single
    // HEADERS frame is not measured against it.
    headerBlockBytes_ += head.length;
    headerBlockOpen_ = !endsBlock;
    if (headerBlockBytes_ > kMaxHeaderBlockBytes) return NGHTTP2_ENHANCE_YOUR_CALM;
  }
  if (head.type == NGHTTP2_SETTINGS && !(head.flags & NGHTTP2_FLAG_ACK)) {
    // Notes the windows and the initial size as they are before the session applies these
    // settings; checkInitialWindow needs the old values once the frame has been processed.
    widestStreamWindow_ = 0;
    for (const auto& [id, exchange] : streams_) {
      const std::int64_t window = nghttp2_session_get_stream_remote_window_size(session_, id);
      widestStreamWindow_ = std::max(widestStreamWindow_, window);
    }
    initialWindow_ = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  }
  return peerStreams_.check(head);
}

void Connection::checkInitialWindow(const nghttp2_settings& settings) {
  // libnghttp2 only resets a stream whose window a new INITIAL_WINDOW_SIZE pushes past 2^31-1; RFC 9113 makes
  // that a connection error. Every stream's window moves by the same amount, so the widest one tells.
  std::int64_t widest = widestStreamWindow_;
  std::int64_t initial = initialWindow_;
  for (std::size_t i = 0; i < settings.niv; ++i) {
    if (settings.iv[i].settings_id != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) continue;
    // With a widest window of 2147483000 and an initial size going from 65535 to 66535, the widest
    // becomes 2147484000, over the limit of 2147483647. The sums are 64-bit so that they can pass
    // the limit without overflowing.
    widest += static_cast<std::int64_t>(settings.iv[i].value) - initial;
    // Should the frame name the setting again, the next change is measured from this value.
    initial = settings.iv[i].value;
    if (widest > NGHTTP2_MAX_WINDOW_SIZE) {
      nghttp2_session_terminate_session(session_, NGHTTP2_FLOW_CONTROL_ERROR);
      return;
    }
  }
}

Result<void> Connection::feed(ByteView bytes) {
  ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (rv < 0) return Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
  // None of the callbacks here pauses the session, so a short count is an error and not a cue to
  // call again with the rest.
  if (static_cast<std::size_t>(rv) != bytes.size()) return Error("http2: received bytes left unprocessed");
  return {};
}

Result<void> Connection::produce(OutputBatch& out) {
  // Set only for the length of the send, during which the session calls back into acceptOutput and
  // acceptDataFrame. When they answer NGHTTP2_ERR_WOULDBLOCK the send stops and still returns 0;
  // what is left waits for the next call.
  output_ = &out;
  int rv = nghttp2_session_send(session_);
  output_ = nullptr;
  if (rv != 0) return Error(std::string("http2: ") + nghttp2_strerror(rv));
  return {};
}

bool Connection::wantsRead() const { return nghttp2_session_want_read(session_) != 0; }

bool Connection::wantsReadOrWrite() const {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

void Connection::sendPing(const PingPayload& payload) {
  // Forgets earlier acknowledgements, so a value found here later arrived after this call. The
  // payload tells which ping it answers.
  lastPingAck_.reset();
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, payload.data());
  outputReady_.notify();
}

void Connection::end() {
  if (ended_) return;
  ended_ = true;
  for (auto& [id, exchange] : streams_.takeAll()) exchange->closed("http2: the connection ended", false);
}

nghttp2_data_provider Connection::dataProvider(Exchange& exchange) {
  nghttp2_data_provider provider{};
  provider.source.ptr = &exchange;
  provider.read_callback = readData;
  return provider;
}

Exchange* Connection::find(std::int32_t streamId) {
  auto found = streams_.find(streamId);
  return found == streams_.end() ? nullptr : found->second.get();
}

void Connection::startRequest(const std::shared_ptr<Exchange>& exchange) {
  if (exchange->headerListTooLarge()) {
    startHandler(exchange, headerListTooLong_);
    return;
  }
  if (!exchange->completeRequest(remoteAddress_)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, exchange->streamId(), NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  // Its handler starts once the whole read is taken in: a reset of the stream that came right behind its
  // HEADERS (the rapid reset attack) has then cancelled the request already, and the handler can see that
  // before it costs anything, such as a connection to the local server.
  arrived_.push_back(exchange);
}

void Connection::startHandler(const std::shared_ptr<Exchange>& exchange, const http::HandlerPtr& handler) {
  // The part of the answer that needs no waiting is given here, while the read is handled; most small answers
  // end in it and cost no coroutine.
  std::optional<Task<>> rest;
  try {
    rest = handler->start(*exchange, *exchange);
  } catch (...) {
    handlerFailed(*exchange, std::current_exception());
  }
  if (!rest) {
    exchange->handlerReturned();
    return;
  }
  ++handlersRunning_;
  // The rest is spawned with no coroutine around it: what it leaves behind is dealt with here. Only an answer
  // that goes on so costs copies of the exchange and the handler.
  asio::co_spawn(executor_, std::move(*rest),
                 [connection = shared_from_this(), exchange, handler](std::exception_ptr failure) {
                   if (failure) handlerFailed(*exchange, failure);
                   exchange->handlerReturned();
                   if (--connection->handlersRunning_ == 0) connection->handlersIdle_.notify();
                 });
}

ssize_t Connection::acceptOutput(const std::uint8_t* data, std::size_t length) {
  // A full batch has to be reported as blocked, which ends `produce` for now with the data still
  // in the session.
  if (output_->size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  // May take just a part: with room for 10 bytes and 17 offered, 10 are taken and the session
  // offers the other 7 again.
  std::size_t take = std::min(length, kWriteBatch - output_->size());
  output_->append(data, take);
  return static_cast<ssize_t>(take);
}

int Connection::acceptDataFrame(Exchange& exchange, const std::uint8_t* frameHeader, std::size_t length) {
  const std::size_t frameLength = kFrameHeaderLength + length;
  // A DATA frame goes in whole or not at all. It may not push a batch that already holds something
  // past kWriteBatch, but an empty batch takes a larger frame as long as its capacity allows;
  // otherwise such a frame would be put off for ever.
  if ((!output_->empty() && output_->size() + frameLength > kWriteBatch) ||
      output_->size() + frameLength > output_->capacity()) {
    return NGHTTP2_ERR_WOULDBLOCK;
  }
  // A body source that fails has its stream reset (INTERNAL_ERROR); the connection goes on.
  return exchange.copyFrame(*output_, frameHeader, length) ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// --- nghttp2 callbacks: they change state and wake the writer, never more.

int Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& connection = self(userData);
  const std::int32_t id = frame->hd.stream_id;
  connection.streams_.add(id, [&] {
    return std::allocate_shared<Exchange>(Recycled<Exchange>(), connection.shared_from_this(), id);
  });
  return 0;
}

int Connection::onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                         void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Exchange* exchange = self(userData).find(frame->hd.stream_id);
  // The stream has no exchange any more, so its fields are dropped without an error.
  if (exchange == nullptr) return 0;
  const std::string_view fieldName(reinterpret_cast<const char*>(name), nameLength);
  const std::string_view fieldValue(reinterpret_cast<const char*>(value), valueLength);
  // Request trailers have no place in the handler's request; they are only counted, then dropped.
  const bool readOn = frame->headers.cat == NGHTTP2_HCAT_REQUEST ? exchange->addRequestField(fieldName, fieldValue)
                                                                 : exchange->addTrailerField(fieldName, fieldValue);
  if (readOn) return 0;
  // The session hands on no more of this block and resets the stream with the code submitted first.
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int Connection::onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  auto& connection = self(userData);
  ++connection.framesReceived_;
  switch (frame->hd.type) {
    case NGHTTP2_RST_STREAM:
      connection.peerStreams_.ended(frame->hd.stream_id);
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) connection.peerStreams_.ended(frame->hd.stream_id);
      auto found = connection.streams_.find(frame->hd.stream_id);
      if (found == connection.streams_.end()) break;
      auto exchange = found->second;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) exchange->endOfBody();
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        connection.startRequest(exchange);
      }
      break;
    }
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) connection.checkInitialWindow(frame->settings);
      break;
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        PingPayload payload;
        std::memcpy(payload.data(), frame->ping.opaque_data, payload.size());
        connection.lastPingAck_ = payload;
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                            std::size_t length, void* userData) {
  if (Exchange* exchange = self(userData).find(streamId)) {
    exchange->receiveBody(data, length);
  } else {
    // Automatic window updates are off, so bytes that no exchange will read are given back here;
    // otherwise each of them would shrink the connection's window for good and in time stall the
    // other uploads.
    nghttp2_session_consume(session, streamId, length);
  }
  return 0;
}

int Connection::onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* userData) {
  auto& connection = self(userData);
  auto found = connection.streams_.find(streamId);
  if (found == connection.streams_.end()) return 0;
  auto exchange = connection.streams_.take(found);
  exchange->closed(errorCode == NGHTTP2_NO_ERROR ? "http2: the stream closed" : "http2: the stream was reset", true);
  return 0;
}

int Connection::onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
  auto& connection = self(userData);
  Exchange* exchange = nullptr;
  // Only an informational block gives something back (its budget): the others go out without a look-up.
  if (frame->hd.type == NGHTTP2_HEADERS && isInformational(frame->headers)) {
    exchange = connection.find(frame->hd.stream_id);
    if (exchange != nullptr) exchange->informationalSent(frame->headers);
  }
  bool ended = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
               (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (!ended || nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) != 0) return 0;
  // The answer is complete while the client is still sending a body nobody reads. The stream stays
  // half-closed, so that the session goes on checking what the client sends, until the exchange asks the
  // client to stop.
  if (exchange == nullptr) exchange = connection.find(frame->hd.stream_id);
  if (exchange != nullptr) {
    exchange->answerSent();
  } else {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// libnghttp2 drops a frame it cannot send (a header block over its size limit, above all) and tells only this
// callback: without it the stream would wait for its answer until the connection ends.
int Connection::onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int error, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (Exchange* exchange = self(userData).find(frame->hd.stream_id)) exchange->blockNotSent(frame->headers, error);
  return 0;
}

ssize_t Connection::onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* userData) {
  return self(userData).acceptOutput(data, length);
}

// The data source of an answer is its exchange, which `streams_` keeps alive for as long as libnghttp2 has the
// stream and may call these.

int Connection::onSendData(nghttp2_session*, nghttp2_frame*, const std::uint8_t* frameHeader, std::size_t length,
                           nghttp2_data_source* source, void* userData) {
  // The pointer is the one dataProvider stored. This runs once a frame's length is settled, and
  // here the body bytes are copied straight into the batch.
  return self(userData).acceptDataFrame(*static_cast<Exchange*>(source->ptr), frameHeader, length);
}

// Settles only how long the next frame is and which flags it carries; the session's buffer is left
// unused, as the bytes follow in onSendData.
ssize_t Connection::readData(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
  return static_cast<Exchange*>(source->ptr)->nextFrameLength(length, flags);
}

}  // namespace quill::http2
