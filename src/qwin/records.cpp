#include "qwin/records.hpp"

#include "base/byte_stream.hpp"
#include "qwin/errors.hpp"
#include "qwin/record_reader.hpp"
#include "qwin/watchdog.hpp"

#include <array>
#include <cstring>
#include <optional>

namespace quill::qwin {

struct Records::State {
  State(asio::ip::tcp::socket socket, Bytes alreadyRead, noise::CipherState send, noise::CipherState receive,
        Limits limits);

  void close();
  // A socket error as the caller sees it: the watchdog's time-out, our own close, or the system's error.
  Error failure(std::string_view operation, const boost::system::error_code& error, const Watchdog& watch) const;
  // Hands the buffers to the socket under the write deadline; a failure sticks.
  template <class Buffers>
  Task<Result<void>> send(const Buffers& buffers);

  asio::ip::tcp::socket socket;
  std::string local;
  std::string remote;
  Limits limits;
  bool closed = false;

  // Reading side: only `read` touches these.
  RecordReader reader;
  noise::CipherState receive;
  Watchdog readWatch;

  // Writing side: only `write` and `flush` touch these.
  noise::CipherState send_;
  Bytes writeBuffer;
  std::size_t used = 0;
  Bytes oversize;  // a sealed record that does not fit the buffer's free room, sent from here uncopied
  std::optional<Error> writeFailure;
  Watchdog::Clock::time_point writeDeadline = Watchdog::Clock::time_point::max();
  Watchdog writeWatch;
};

Records::State::State(asio::ip::tcp::socket socket, Bytes alreadyRead, noise::CipherState send,
                      noise::CipherState receive, Limits limits)
    : socket(std::move(socket)),
      limits(limits),
      reader(alreadyRead),
      receive(std::move(receive)),
      readWatch(this->socket.get_executor(), [this] { close(); }),
      send_(std::move(send)),
      writeBuffer(kWriterBuffer),
      writeWatch(this->socket.get_executor(), [this] { close(); }) {
  boost::system::error_code ignored;
  if (auto endpoint = this->socket.local_endpoint(ignored); !ignored) local = endpointText(endpoint);
  if (auto endpoint = this->socket.remote_endpoint(ignored); !ignored) remote = endpointText(endpoint);
}

void Records::State::close() {
  if (closed) return;
  closed = true;
  boost::system::error_code ignored;
  socket.close(ignored);  // completes a pending read or write at once with operation_aborted
}

Error Records::State::failure(std::string_view operation, const boost::system::error_code& error,
                              const Watchdog& watch) const {
  const std::string context = std::string(operation) + " tcp " + local + "->" + remote + ": ";
  if (watch.struck()) return Error(context + "i/o timeout", ErrorKind::timeout);
  if (closed) return Error(context + "use of closed network connection", ErrorKind::closed);
  return Error::fromCode(error).wrapped(context.substr(0, context.size() - 2));
}

template <class Buffers>
Task<Result<void>> Records::State::send(const Buffers& buffers) {
  writeWatch.arm(writeDeadline);
  auto [error, written] = co_await asio::async_write(socket, buffers, useTask);
  writeWatch.disarm();
  if (error) {
    writeFailure = failure("write", error, writeWatch);
    co_return *writeFailure;
  }
  co_return Result<void>{};
}

Records::Records(asio::ip::tcp::socket socket, Bytes alreadyRead, noise::CipherState send,
                 noise::CipherState receive, Limits limits)
    : state_(std::make_shared<State>(std::move(socket), std::move(alreadyRead), std::move(send), std::move(receive),
                                     limits)) {}

Task<Result<Bytes>> Records::read(std::chrono::steady_clock::duration timeout) {
  auto state = state_;  // the object may be dropped by another task while this one waits
  auto sealed = state->reader.next();
  if (!sealed) {
    // Bytes already buffered are returned without touching the connection, so the deadline is armed late.
    state->readWatch.arm(deadlineAfter(timeout));
    while (!sealed) {
      const auto space = state->reader.space();
      auto [error, count] = co_await state->socket.async_read_some(asio::buffer(space.data(), space.size()), useTask);
      if (error) {
        state->readWatch.disarm();
        co_return state->failure("read", error, state->readWatch);
      }
      state->reader.received(count);
      sealed = state->reader.next();
    }
    state->readWatch.disarm();
  }
  if (sealed->size() < noise::kTagSize) co_return Error(std::string(kRecordDidNotDecrypt));
  // Opened in place: the record's buffer becomes the plaintext's.
  auto length = state->receive.openInto({}, *sealed, sealed->data());
  if (!length) co_return length.error();
  sealed->resize(*length);
  co_return std::move(*sealed);
}

Task<Result<void>> Records::write(ByteView plaintext) {
  auto state = state_;
  if (plaintext.size() > kMaxPlaintext) co_return Error(std::string(kFrameTooLarge));
  if (state->writeFailure) co_return *state->writeFailure;
  state->writeDeadline = deadlineAfter(state->limits.write);

  const std::size_t sealedSize = plaintext.size() + noise::kTagSize;
  const std::size_t frameSize = 2 + sealedSize;
  auto& buffer = state->writeBuffer;
  const std::size_t room = buffer.size() - state->used;
  if (frameSize <= room) {
    std::uint8_t* at = buffer.data() + state->used;
    at[0] = static_cast<std::uint8_t>(sealedSize >> 8);
    at[1] = static_cast<std::uint8_t>(sealedSize);
    state->send_.sealInto({}, plaintext, at + 2);
    state->used += frameSize;
    co_return Result<void>{};
  }

  // Too big for the free room: the buffer goes out topped up with the record's first bytes, and the rest of
  // the record follows at once when it would not fit an empty buffer either, else it waits in the buffer.
  // A record larger than an empty buffer goes out whole.
  auto& frame = state->oversize;
  if (frame.size() < frameSize) frame.resize(frameSize);
  frame[0] = static_cast<std::uint8_t>(sealedSize >> 8);
  frame[1] = static_cast<std::uint8_t>(sealedSize);
  state->send_.sealInto({}, plaintext, frame.data() + 2);

  const std::size_t rest = frameSize - room;
  const std::size_t sentNow = state->used == 0 || rest > buffer.size() ? frameSize : room;
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(buffer.data(), state->used),
                                                  asio::buffer(frame.data(), sentNow)};
  if (auto sent = co_await state->send(buffers); !sent) co_return sent;
  std::memcpy(buffer.data(), frame.data() + sentNow, frameSize - sentNow);
  state->used = frameSize - sentNow;
  co_return Result<void>{};
}

Task<Result<void>> Records::flush() {
  auto state = state_;
  if (state->writeFailure) co_return *state->writeFailure;
  if (state->used == 0) co_return Result<void>{};
  auto sent = co_await state->send(asio::buffer(state->writeBuffer.data(), state->used));
  if (sent) state->used = 0;
  co_return sent;
}

void Records::close() { state_->close(); }
bool Records::closed() const noexcept { return state_->closed; }
std::string Records::localAddress() const { return state_->local; }
std::string Records::remoteAddress() const { return state_->remote; }

}  // namespace quill::qwin
