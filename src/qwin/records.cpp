#include "qwin/records.hpp"

#include "base/byte_stream.hpp"
#include "qwin/errors.hpp"
#include "qwin/record_reader.hpp"
#include "qwin/watchdog.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace quill::qwin {
namespace {

constexpr std::size_t kMaxFrame = 2 + kMaxRecord;
// One gathered send of writeAll holds at most this much: a full write buffer and two largest records beside it,
// enough for the HTTP/2 server's largest write (about 144 KiB) in one send.
constexpr std::size_t kGatherRoom = kWriterBuffer + 2 * kMaxFrame;

// async_write's own conditions hand the socket at most 64 KiB at a time, which sends a largest frame (65537 bytes)
// in two system calls, the second of one byte; this one hands it all that is left.
struct TransferAll {
  std::size_t operator()(const boost::system::error_code& error, std::size_t) const noexcept {
    return error ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace

struct Records::State {
  State(asio::ip::tcp::socket socket, Bytes alreadyRead, noise::CipherState send, noise::CipherState receive,
        Limits limits, std::size_t readBuffer);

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
  std::optional<Error> readFailure;  // a read that failed amid a record gathered in the caller's room
  Watchdog readWatch;

  // Opens a record the reader handed out: into `room` when the plaintext fits there, else in place.
  Result<std::span<std::uint8_t>> open(std::span<std::uint8_t> sealed, std::span<std::uint8_t> room);

  // Makes room for `size` bytes of sealed records in all, keeping those already there.
  void reserve(std::size_t size);
  // Seals `plaintext` as one frame (length and sealed bytes) behind the records already there.
  void sealFrame(ByteView plaintext);

  // Writing side: only `write`, `flush` and `writeAll` touch these.
  noise::CipherState send_;
  // Records are sealed where they are sent from. Between calls `used` stays within kWriterBuffer (the write
  // buffer), but for what a writeNow left unsent, which the next writeAll sends first; the room beyond it takes
  // the record that overflows the buffer and the records of one gathered write. Made on the first write and
  // never zero-filled: each byte is sealed before it is sent.
  std::unique_ptr<std::uint8_t[]> out;
  std::size_t outCapacity = 0;
  std::size_t used = 0;
  std::optional<Error> writeFailure;
  Watchdog::Clock::time_point writeDeadline = Watchdog::Clock::time_point::max();
  Watchdog writeWatch;
};

Records::State::State(asio::ip::tcp::socket socket, Bytes alreadyRead, noise::CipherState send,
                      noise::CipherState receive, Limits limits, std::size_t readBuffer)
    : socket(std::move(socket)),
      limits(limits),
      reader(alreadyRead, readBuffer),
      receive(std::move(receive)),
      readWatch(this->socket.get_executor(), [this] { close(); }),
      send_(std::move(send)),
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

void Records::State::reserve(std::size_t size) {
  if (size <= outCapacity) return;
  const std::size_t capacity = std::max(size, kWriterBuffer);
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (used > 0) std::memcpy(grown.get(), out.get(), used);
  out = std::move(grown);
  outCapacity = capacity;
}

Result<std::span<std::uint8_t>> Records::State::open(std::span<std::uint8_t> sealed, std::span<std::uint8_t> room) {
  if (sealed.size() < noise::kTagSize) return Error(std::string(kRecordDidNotDecrypt));
  // Opening into the caller's room costs what opening in place does and saves the copy after it.
  const std::size_t length = sealed.size() - noise::kTagSize;
  std::uint8_t* const at = length > 0 && length <= room.size() ? room.data() : sealed.data();
  auto opened = receive.openInto({}, sealed, at);
  if (!opened) return opened.error();
  return std::span<std::uint8_t>(at, *opened);
}

void Records::State::sealFrame(ByteView plaintext) {
  const std::size_t sealedSize = plaintext.size() + noise::kTagSize;
  reserve(used + 2 + sealedSize);
  std::uint8_t* at = out.get() + used;
  at[0] = static_cast<std::uint8_t>(sealedSize >> 8);
  at[1] = static_cast<std::uint8_t>(sealedSize);
  send_.sealInto({}, plaintext, at + 2);
  used += 2 + sealedSize;
}

template <class Buffers>
Task<Result<void>> Records::State::send(const Buffers& buffers) {
  writeWatch.arm(writeDeadline);
  auto [error, written] = co_await asio::async_write(socket, buffers, TransferAll{}, useTask);
  writeWatch.disarm();
  if (error) {
    writeFailure = failure("write", error, writeWatch);
    co_return *writeFailure;
  }
  co_return Result<void>{};
}

Records::Records(asio::ip::tcp::socket socket, Bytes alreadyRead, noise::CipherState send,
                 noise::CipherState receive, Limits limits, std::size_t readBuffer)
    : state_(std::make_shared<State>(std::move(socket), std::move(alreadyRead), std::move(send), std::move(receive),
                                     limits, readBuffer)) {}

Task<Result<Bytes>> Records::read(std::chrono::steady_clock::duration timeout) {
  const std::span<std::uint8_t> noRoom;
  auto plaintext = co_await readInto(noRoom, timeout);
  if (!plaintext) co_return plaintext.error();
  co_return Bytes(plaintext->begin(), plaintext->end());
}

Task<Result<std::span<std::uint8_t>>> Records::readInto(std::span<std::uint8_t> room,
                                                          std::chrono::steady_clock::duration timeout) {
  auto state = state_;  // the object may be dropped by another task while this one waits
  if (state->readFailure) co_return *state->readFailure;
  // A record that fits `room` whole is gathered there and opened in place, the plaintext where the caller wants it.
  auto sealed = state->reader.nextInPlace(room);
  if (!sealed) {
    // Bytes already buffered are returned without touching the connection, so the deadline is armed late.
    state->readWatch.arm(deadlineAfter(timeout));
    while (!sealed) {
      // A large record's rest and whatever follows it in one read.
      const auto spaces = state->reader.spaces();
      const std::array<asio::mutable_buffer, 2> into{asio::buffer(spaces[0].data(), spaces[0].size()),
                                                     asio::buffer(spaces[1].data(), spaces[1].size())};
      auto [error, count] = co_await state->socket.async_read_some(into, useTask);
      if (error) {
        state->readWatch.disarm();
        auto failure = state->failure("read", error, state->readWatch);
        // The caller's room is its own again once this returns: part of a record there is lost for good.
        if (state->reader.inRoom()) {
          state->reader.drop();
          state->readFailure = failure;
        }
        co_return failure;
      }
      state->reader.received(count);
      sealed = state->reader.nextInPlace(room);
    }
    state->readWatch.disarm();
  }
  co_return state->open(*sealed, room);
}

std::optional<Result<std::span<std::uint8_t>>> Records::readBufferedInto(std::span<std::uint8_t> room) {
  if (state_->readFailure) return Result<std::span<std::uint8_t>>(*state_->readFailure);
  // Without the room: a record that this call cannot finish must not start in a room the caller takes back.
  auto sealed = state_->reader.nextInPlace();
  if (!sealed) return std::nullopt;
  return state_->open(*sealed, room);
}

Task<Result<void>> Records::write(ByteView plaintext) {
  auto state = state_;
  if (plaintext.size() > kMaxPlaintext) co_return Error(std::string(kFrameTooLarge));
  if (state->writeFailure) co_return *state->writeFailure;
  state->writeDeadline = deadlineAfter(state->limits.write);

  const std::size_t before = state->used;
  state->sealFrame(plaintext);
  if (state->used <= kWriterBuffer) co_return Result<void>{};

  // Too big for the free room: the buffer goes out topped up with the record's first bytes, and the rest of
  // the record follows at once when it would not fit an empty buffer either, else it waits in the buffer.
  // A record larger than an empty buffer goes out whole.
  const std::size_t rest = state->used - kWriterBuffer;
  const std::size_t sentNow = before == 0 || rest > kWriterBuffer ? state->used : kWriterBuffer;
  const auto buffer = asio::buffer(state->out.get(), sentNow);
  auto sent = co_await state->send(buffer);
  if (!sent) co_return sent;
  state->used -= sentNow;
  if (state->used > 0) std::memmove(state->out.get(), state->out.get() + sentNow, state->used);
  co_return Result<void>{};
}

Task<Result<void>> Records::flush() {
  auto state = state_;
  if (state->writeFailure) co_return *state->writeFailure;
  if (state->used == 0) co_return Result<void>{};
  const auto buffer = asio::buffer(state->out.get(), state->used);
  auto sent = co_await state->send(buffer);
  if (sent) state->used = 0;
  co_return sent;
}

Task<Transfer> Records::writeAll(ByteView bytes) {
  auto state = state_;
  if (state->writeFailure) co_return Transfer{0, *state->writeFailure};
  // With write and flush, a last record that fits the write buffer (behind what it holds, when it is the only
  // one: a largest record before it empties the buffer) is taken before the flush, so a failed flush counts it.
  const std::size_t lastSize = bytes.empty() ? 0 : bytes.size() - (bytes.size() - 1) / kMaxPlaintext * kMaxPlaintext;
  const std::size_t lastFrame = 2 + lastSize + noise::kTagSize;
  const bool lastWaits = !bytes.empty() &&
                         (bytes.size() <= kMaxPlaintext ? state->used : 0) + lastFrame <= kWriterBuffer;

  std::size_t sealed = 0;    // bytes sealed so far
  std::size_t accepted = 0;  // bytes whose records went out whole
  do {
    // Where each record of this send ends: in `out`, and in `bytes`.
    std::array<std::size_t, 4> frameEnds{};
    std::array<std::size_t, 4> byteEnds{};
    std::size_t records = 0;
    while (sealed < bytes.size() && records < frameEnds.size()) {
      const auto piece = bytes.subspan(sealed, std::min(kMaxPlaintext, bytes.size() - sealed));
      if (records > 0 && state->used + 2 + piece.size() + noise::kTagSize > kGatherRoom) break;
      state->sealFrame(piece);
      sealed += piece.size();
      frameEnds[records] = state->used;
      byteEnds[records] = sealed;
      ++records;
    }

    const std::size_t total = state->used;
    std::size_t sent = 0;
    std::size_t gone = 0;  // records of this send gone out whole
    state->writeWatch.arm(deadlineAfter(state->limits.write));
    while (sent < total) {
      const auto rest = asio::buffer(state->out.get() + sent, total - sent);
      auto [error, count] = co_await state->socket.async_write_some(rest, useTask);
      if (error) {
        state->writeWatch.disarm();
        state->writeFailure = state->failure("write", error, state->writeWatch);
        if (lastWaits && accepted + lastSize == bytes.size() && sealed == bytes.size()) accepted = bytes.size();
        co_return Transfer{accepted, *state->writeFailure};
      }
      sent += count;
      const std::size_t before = gone;
      while (gone < records && frameEnds[gone] <= sent) accepted = byteEnds[gone++];
      // Each record has the whole write limit from when the one before it is out, as with a send per record.
      if (gone > before && sent < total) state->writeWatch.arm(deadlineAfter(state->limits.write));
    }
    state->writeWatch.disarm();
    state->used = 0;
  } while (sealed < bytes.size());
  co_return Transfer{bytes.size(), std::nullopt};
}

Taken Records::writeNow(ByteView bytes) {
  auto& state = *state_;
  if (state.writeFailure || state.closed || state.used != 0 || bytes.empty()) return {};
  boost::system::error_code error;
  // A synchronous send must not wait for the peer; the asynchronous ones are unaffected.
  if (!state.socket.non_blocking()) state.socket.non_blocking(true, error);
  if (error) return {};
  std::size_t sealed = 0;
  while (sealed < bytes.size()) {
    const auto piece = bytes.subspan(sealed, std::min(kMaxPlaintext, bytes.size() - sealed));
    if (sealed > 0 && state.used + 2 + piece.size() + noise::kTagSize > kGatherRoom) break;
    state.sealFrame(piece);
    sealed += piece.size();
  }
  // Would-block and failure alike leave the rest to writeAll, which waits, or reports the failure.
  const std::size_t sent = state.socket.write_some(asio::buffer(state.out.get(), state.used), error);
  if (!error) {
    state.used -= sent;
    if (state.used > 0) std::memmove(state.out.get(), state.out.get() + sent, state.used);
  }
  return {sealed, state.used > 0};
}

void Records::close() { state_->close(); }
bool Records::closed() const noexcept { return state_->closed; }
std::string Records::localAddress() const { return state_->local; }
std::string Records::remoteAddress() const { return state_->remote; }

}  // namespace quill::qwin
