#include "http2/server.hpp"

#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/signal.hpp"
#include "base/spawn.hpp"
#include "http2/connection.hpp"
#include "http2/settings.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

namespace quill::http2 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

PingPayload randomPingPayload() {
  PingPayload payload{};
  if (RAND_bytes(payload.data(), static_cast<int>(payload.size())) != 1) {
    // Only the echo matters, not secrecy: fall back on the clock rather than send a fixed payload.
    auto ticks = Clock::now().time_since_epoch().count();
    std::memcpy(payload.data(), &ticks, payload.size());
  }
  return payload;
}

// Drives one connection: a reader feeding the session, a writer sending what it produces, and a watchdog for
// the time limits. The first of them to end stops the others by closing the stream.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(asio::any_io_executor executor, ByteStream& stream, std::shared_ptr<Connection> connection, ServerLimits limits)
      : executor_(executor),
        stream_(stream),
        connection_(std::move(connection)),
        limits_(limits),
        stopped_(executor),
        watchdogTimer_(executor) {}

  void start() {
    spawnLoop(&Pump::reader, "http2 reader");
    spawnLoop(&Pump::writer, "http2 writer");
    spawnLoop(&Pump::watchdog, "http2 watchdog");
  }

  // Idempotent; makes every loop return soon.
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    stream_.close();
    watchdogTimer_.cancel();
    connection_->outputReady().notify();
    stopped_.fire();
  }

  Task<> stopped() { return stopped_.wait(); }

  Task<> loopsEnded() {
    while (loopsRunning_ > 0) co_await loopsIdle_.wait();
  }

 private:
  void spawnLoop(Task<> (Pump::*loop)(), const char* what) {
    ++loopsRunning_;
    asio::co_spawn(executor_, (this->*loop)(), [self = shared_from_this(), what](std::exception_ptr failure) {
      if (failure) {
        logTaskFailure(what, failure);
        self->stop();
      }
      if (--self->loopsRunning_ == 0) self->loopsIdle_.notify();
    });
  }

  Task<> reader() {
    Bytes buffer(kReadChunk);
    std::string greeting;
    while (!stopping_) {
      auto received = co_await stream_.read(buffer);
      if (stopping_ || !received) break;
      ByteView bytes(buffer.data(), *received);
      if (!prefaceSeen_ && !matchPreface(greeting, bytes)) break;
      if (!connection_->receive(bytes)) break;
      noteFrames();
      // The session is done reading (a GOAWAY went out or came in); the writer ends the connection once the
      // last frames are out.
      if (!connection_->wantsRead()) {
        connection_->outputReady().notify();
        co_return;
      }
    }
    stop();
  }

  // Compares the client preface as it arrives, so that a wrong one is refused at its first wrong byte.
  bool matchPreface(std::string& greeting, ByteView bytes) {
    std::size_t take = std::min(bytes.size(), kClientPreface.size() - greeting.size());
    greeting.append(asText(bytes.first(take)));
    if (greeting != kClientPreface.substr(0, greeting.size())) {
      logLine("http2: server: error reading preface from client " + stream_.remoteAddress() + ": bogus greeting " +
              quoted(greeting));
      return false;
    }
    if (greeting.size() == kClientPreface.size()) {
      prefaceSeen_ = true;
      prefaceAt_ = Clock::now();
      watchdogTimer_.cancel();
    }
    return true;
  }

  void noteFrames() {
    std::uint64_t frames = connection_->framesReceived();
    if (frames == framesSeen_) return;
    bool first = framesSeen_ == 0;
    framesSeen_ = frames;
    lastFrameAt_ = Clock::now();
    if (first || (pingOutstanding_ && connection_->lastPingAck() == pingPayload_)) watchdogTimer_.cancel();
  }

  Task<> writer() {
    OutputBatch batch(kBatchCapacity);
    std::size_t writtenThisTurn = 0;
    while (!stopping_) {
      batch.clear();
      if (!connection_->produce(batch)) break;
      if (batch.empty()) {
        if (!connection_->wantsReadOrWrite()) break;
        writtenThisTurn = 0;
        co_await connection_->outputReady().wait();
        continue;
      }
      // While the stream takes the batches at once, the next one is made in the same turn: the reader then
      // meets the requests that came meanwhile together, in one read, rather than one wake-up each. A turn
      // writes at most kWriteTurn bytes this way, so other connections and this one's reader get their turns.
      ByteView rest = batch.bytes();
      if (writtenThisTurn < kWriteTurn) {
        const Taken taken = stream_.writeNow(rest);
        writtenThisTurn += taken.bytes;
        rest = rest.subspan(taken.bytes);
        if (rest.empty() && !taken.held) continue;
      }
      auto sent = co_await stream_.write(rest);
      if (sent.error) break;
      writtenThisTurn = 0;
    }
    stop();
  }

  Task<> watchdog() {
    const auto clientPrefaceDeadline = Clock::now() + limits_.preface;
    while (!prefaceSeen_) {
      if (stopping_) co_return;
      if (Clock::now() >= clientPrefaceDeadline) {
        stop();
        co_return;
      }
      co_await sleepUntil(clientPrefaceDeadline);
    }

    const auto firstFrameDeadline = prefaceAt_ + limits_.firstFrame;
    while (framesSeen_ == 0) {
      if (stopping_) co_return;
      if (Clock::now() >= firstFrameDeadline) {
        logLine("timeout waiting for SETTINGS frames from " + stream_.remoteAddress());
        stop();
        co_return;
      }
      co_await sleepUntil(firstFrameDeadline);
    }

    while (!stopping_) {
      auto readIdleDeadline = lastFrameAt_ + limits_.readIdle;
      if (Clock::now() < readIdleDeadline) {
        co_await sleepUntil(readIdleDeadline);
        continue;
      }
      pingPayload_ = randomPingPayload();
      pingOutstanding_ = true;
      connection_->sendPing(pingPayload_);
      const auto pingDeadline = Clock::now() + limits_.pingTimeout;
      while (connection_->lastPingAck() != pingPayload_) {
        if (stopping_) co_return;
        if (Clock::now() >= pingDeadline) {
          logLine("timeout waiting for PING response");
          stop();
          co_return;
        }
        co_await sleepUntil(pingDeadline);
      }
      // The acknowledgement was a frame: the next period of silence counts from it.
      pingOutstanding_ = false;
    }
  }

  Task<> sleepUntil(Clock::time_point deadline) {
    watchdogTimer_.expires_at(deadline);
    co_await watchdogTimer_.async_wait(useTask);
  }

  asio::any_io_executor executor_;
  ByteStream& stream_;
  std::shared_ptr<Connection> connection_;
  ServerLimits limits_;
  Signal stopped_;
  Wakeup loopsIdle_;
  asio::steady_timer watchdogTimer_;  // the watchdog's one timer; the reader cancels it to report progress
  int loopsRunning_ = 0;
  bool stopping_ = false;
  bool prefaceSeen_ = false;
  Clock::time_point prefaceAt_;
  std::uint64_t framesSeen_ = 0;
  Clock::time_point lastFrameAt_;
  PingPayload pingPayload_{};
  bool pingOutstanding_ = false;
};

}  // namespace

Task<> serve(ByteStream& stream, http::HandlerPtr handler, ServerLimits limits) {
  // The caller may cancel this task; teardown below must still run to its end, so waits report instead of throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  auto connection = Connection::create(executor, std::move(handler), stream.remoteAddress(), limits);
  if (!connection) {
    logLine(connection.error().message());
    stream.close();
    co_return;
  }
  auto pump = std::make_shared<Pump>(executor, stream, *connection, limits);
  pump->start();
  co_await pump->stopped();
  pump->stop();
  co_await pump->loopsEnded();
  // Handlers outlive their streams: each is told the connection ended, and serve returns only after the last
  // one, so none of them is left holding the caller's byte stream or handler.
  (*connection)->end();
  while ((*connection)->handlersRunning() > 0) co_await (*connection)->handlersIdle().wait();
}

}  // namespace quill::http2
