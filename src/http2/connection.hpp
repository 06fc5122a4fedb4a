#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"
#include "http2/frame_scanner.hpp"
#include "http2/output_batch.hpp"
#include "http2/peer_streams.hpp"
#include "http2/server.hpp"
#include "http2/stream_table.hpp"
#include "http2/wakeup.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::http2 {

class Exchange;

using PingPayload = std::array<std::uint8_t, 8>;

// The server side of one HTTP/2 connection on libnghttp2, without I/O of its own: it is fed the bytes read
// from the peer and asked for the bytes to send, and it calls the handler in a task of its own per request.
// Its callbacks only change state and wake the writer.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Queues the SETTINGS and the connection WINDOW_UPDATE.
  static Result<std::shared_ptr<Connection>> create(asio::any_io_executor executor, http::HandlerPtr handler,
                                                    std::string remoteAddress, ServerLimits limits = {});
  Connection(asio::any_io_executor executor, http::HandlerPtr handler, std::string remoteAddress,
             ServerLimits limits);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Bytes read from the peer, split in any way; an error ends the connection.
  Result<void> receive(ByteView bytes);
  // Appends the frames that are ready to `out`, up to about one write batch.
  Result<void> produce(OutputBatch& out);
  bool wantsRead() const;
  // False once the session has nothing left to read or write: the connection is over.
  bool wantsReadOrWrite() const;
  // Notified whenever something new may be ready to send.
  Wakeup& outputReady() noexcept { return outputReady_; }

  std::uint64_t framesReceived() const noexcept { return framesReceived_; }
  void sendPing(const PingPayload& payload);
  const std::optional<PingPayload>& lastPingAck() const noexcept { return lastPingAck_; }

  // The connection is over: every stream is closed and its handler's waits fail; no session call follows.
  void end();
  std::size_t handlersRunning() const noexcept { return handlersRunning_; }
  Wakeup& handlersIdle() noexcept { return handlersIdle_; }

  // --- For the exchanges.
  nghttp2_session* session() const noexcept { return session_; }
  const asio::any_io_executor& executor() const noexcept { return executor_; }
  const ServerLimits& limits() const noexcept { return limits_; }
  // An exchange whose handler may still flush is waiting to learn whether its answer's header block went out.
  static nghttp2_data_provider dataProvider(Exchange& exchange);

 private:
  Exchange* find(std::int32_t streamId);
  std::uint32_t checkHead(const FrameHead& head);
  void checkInitialWindow(const nghttp2_settings& settings);
  Result<void> feed(ByteView bytes);
  void startRequest(const std::shared_ptr<Exchange>& exchange);
  void startArrived();
  void startHandler(const std::shared_ptr<Exchange>& exchange, const http::HandlerPtr& handler);
  ssize_t acceptOutput(const std::uint8_t* data, std::size_t length);
  int acceptDataFrame(Exchange& exchange, const std::uint8_t* frameHeader, std::size_t length);

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t flags, void* self);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t streamId, const std::uint8_t* data,
                         std::size_t length, void* self);
  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* self);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int error, void* self);
  static ssize_t onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int flags, void* self);
  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frameHeader, std::size_t length,
                        nghttp2_data_source*, void* self);
  static ssize_t readData(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* self);

  asio::any_io_executor executor_;
  http::HandlerPtr handler_;
  http::HandlerPtr headerListTooLong_;
  std::string remoteAddress_;
  ServerLimits limits_;
  nghttp2_session* session_ = nullptr;
  // Frame heads are checked against the client's streams before the session sees them.
  FrameScanner scanner_;
  PeerStreams peerStreams_;
  std::uint64_t headerBlockBytes_ = 0;  // of the header block still open, if any
  bool headerBlockOpen_ = false;
  // Taken as a SETTINGS frame arrives: the widest window the server has on a stream, and the initial window.
  std::int64_t widestStreamWindow_ = 0;
  std::int64_t initialWindow_ = 0;
  // An entry lives from the request's first HEADERS to the stream's close.
  StreamTable streams_;
  std::vector<std::shared_ptr<Exchange>> arrived_;  // requests complete in this read, whose handlers start after it
  OutputBatch* output_ = nullptr;  // the batch `produce` is filling
  Wakeup outputReady_;
  Wakeup handlersIdle_;
  std::size_t handlersRunning_ = 0;
  std::uint64_t framesReceived_ = 0;
  std::optional<PingPayload> lastPingAck_;
  bool ended_ = false;
};

}  // namespace quill::http2
