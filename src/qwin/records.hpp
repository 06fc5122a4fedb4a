#pragma once

#include "base/asio.hpp"
#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "noise/cipher_state.hpp"
#include "qwin/wire.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quill::qwin {

// One open gateway connection after the handshake: the TCP socket, a 4096-byte reader, a 32768-byte writer
// and the two cipher states. One reading task and one writing task may use it at once; `close` may come from
// any task and makes a blocked read, write or flush fail at once. After any error of read, write or flush the
// object is of no further use (counters and byte streams are out of step with the peer); a time-out closes
// the connection itself, since the operation it cut off may have moved part of a record.
// The gateway role uses the same class with the states swapped (see accept.hpp).
class Records {
 public:
  // `readBuffer` sizes the reader's buffer: one that holds several largest records lets readBufferedInto find
  // all that one read of the socket brought.
  Records(asio::ip::tcp::socket socket, Bytes alreadyRead, noise::CipherState send, noise::CipherState receive,
          Limits limits = {}, std::size_t readBuffer = kReaderBuffer);

  // The plaintext of the next record (possibly empty), or the read error, a time-out, or
  // "qwin: a record didn't decrypt".
  Task<Result<Bytes>> read(std::chrono::steady_clock::duration timeout);
  // The same without a copy: opened straight into `room` when the plaintext fits there (the result then starts
  // at room.data()), else opened in place in the record layer's own buffer, where it stays valid until the next
  // read. A record too large for the reader's buffer that fits `room` whole is read into `room` and opened in
  // place there; should the read fail amid it, `room` is left alone from then on and every later read fails.
  Task<Result<std::span<std::uint8_t>>> readInto(std::span<std::uint8_t> room,
                                                 std::chrono::steady_clock::duration timeout);
  // The next record as readInto gives it, when the whole of it has been received already; none when it would
  // take a read of the connection.
  std::optional<Result<std::span<std::uint8_t>>> readBufferedInto(std::span<std::uint8_t> room);
  // Seals one record into the write buffer, sending the buffer on when it overflows.
  // "qwin: frame too large" above 65519 bytes, with nothing sealed.
  Task<Result<void>> write(ByteView plaintext);
  // Sends whatever the write buffer holds.
  Task<Result<void>> flush();
  // What `write` for each 65519-byte piece of `bytes` (the last one shorter) and then `flush` do, with the records
  // sealed behind what the buffer holds and sent in one gathered write (a few for writes of many records).
  // A failure counts the pieces whose records went out whole before it, or all of `bytes` when only a last
  // record that the write buffer would have held was left, as those calls count.
  Task<Transfer> writeAll(ByteView bytes);

  // Seals records of the first bytes of `bytes` (as many as one gathered send of writeAll holds) and sends what
  // the socket takes at once; sealed bytes it did not take wait in the buffer for the next writeAll, which
  // sends them first. Only when the buffer is empty and no write is under way; takes nothing otherwise.
  Taken writeNow(ByteView bytes);

  void close();  // idempotent
  bool closed() const noexcept;
  std::string localAddress() const;
  std::string remoteAddress() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Opens a tunnel connection: TCP (10 s), the 63-byte preamble in one write, the handshake reply (15 s).
// Never returns an open socket with an error. `onConnected`, if set, is called once TCP is up and the handshake
// begins.
Task<Result<std::unique_ptr<Records>>> dialQWIN(asio::any_io_executor executor, std::string gateway,
                                                 ByteView gatewayKey, Limits limits = {},
                                                 std::function<void()> onConnected = {});

// "host:port" or "[host]:port" with the port from QIL_TUNNEL_PORT (default "443").
std::string gatewayAddress(std::string_view gateway, std::string_view port);

}  // namespace quill::qwin
