#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace quill {

// How much of a write went through, and why the rest did not.
struct Transfer {
  std::size_t bytes = 0;
  std::optional<Error> error;
};

// What `writeNow` took of the bytes handed to it.
struct Taken {
  std::size_t bytes = 0;
  // Some of them wait in the stream, for the next `write` (of any bytes, or none) to send before its own.
  bool held = false;
};

// A reliable, ordered byte stream: a TCP connection, or an admitted tunnel connection.
// One reading task and any number of writing tasks (each write is whole) may use it at once;
// `close` may come from any task at any time and makes a blocked read or write fail at once.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Some bytes into `into` (a count above zero, unless `into` is empty), or an error; never both.
  virtual Task<Result<std::size_t>> read(std::span<std::uint8_t> into) = 0;
  // All of `bytes`, or an error with the count handed on before it.
  virtual Task<Transfer> write(ByteView bytes) = 0;
  // As much of `bytes` as the stream takes at once, without waiting for the peer: none while a write is under
  // way, when the stream would have to wait, or when it cannot tell. Saves a writer that keeps the stream busy
  // a turn of the event loop per write. Bytes taken may still fail to go out: the next `write` reports it.
  virtual Taken writeNow(ByteView) { return {}; }
  // Idempotent.
  virtual void close() = 0;

  // "host:port", with IPv6 hosts in brackets.
  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;
};

// "host:port" for an endpoint, bracketing IPv6 addresses.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace quill
