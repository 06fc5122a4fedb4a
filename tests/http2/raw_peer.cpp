/*
 * Builds HTTP/2 frames byte by byte and exchanges them with a server over a loopback socket,
 * without a protocol library to correct or refuse what is sent. The functions in wire return plain
 * strings, so a test can join several frames and send them in one write. Once connected, a
 * background task collects incoming frames until reading fails, then marks the peer closed.
 * Waiting is done by polling that shared state, so tasks and tests are meant to run on one
 * io_context thread.
 */
#include "raw_peer.hpp"

#include "base/spawn.hpp"

namespace quill::test {
namespace {

constexpr std::size_t kFrameHeaderBytes = 9;

}  // namespace

namespace wire {

// A value below the prefix's maximum fits in the first byte; otherwise the prefix is filled with
// ones and the rest follows in groups of 7 bits, lowest first, the top bit marking that more
// follow. With a 7-bit prefix, 4062 gives 7f, then 3935 is left, giving df 1e. A value of exactly
// 127 still needs a second byte: 7f 00.
std::string integer(std::uint8_t pattern, int prefixBits, std::size_t value) {
  const std::size_t limit = (std::size_t{1} << prefixBits) - 1;
  std::string out;
  if (value < limit) {
    out += static_cast<char>(pattern | value);
    return out;
  }
  out += static_cast<char>(pattern | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

std::string string(std::string_view text) { return integer(0x00, 7, text.size()) + std::string(text); }

std::string literal(std::string_view name, std::string_view value) {
  // The zero byte is built by count, because a "\0" literal would convert to an empty string.
  return std::string(1, '\0') + string(name) + string(value);
}

std::string requestBlock(std::string_view method, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  if (method == "GET") {
    // An indexed field is one byte, the top bit plus the static table index: 2 is GET, 3 is POST.
    block += '\x82';
  } else if (method == "POST") {
    block += '\x83';
  } else {
    block += integer(0x00, 4, 2) + string(method);  // ":method" by its static index
  }
  block += '\x87';  // :scheme https
  // Static entry 4 is ":path" with the value "/", so that path takes one byte; any other path
  // borrows only the entry's name and spells out its value.
  block += path == "/" ? std::string("\x84") : integer(0x00, 4, 4) + string(path);
  block += integer(0x00, 4, 1) + string("example.qil");  // :authority
  for (const auto& [name, value] : fields) block += literal(name, value);
  return block;
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t streamId, std::string_view payload) {
  return rawFrame(type, flags, streamId, payload);
}

std::string get(std::int32_t streamId, std::string_view path, bool ends) {
  const std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (ends ? NGHTTP2_FLAG_END_STREAM : 0);
  return headers(streamId, flags, requestBlock("GET", path));
}

std::string post(std::int32_t streamId, std::string_view path,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  return headers(streamId, NGHTTP2_FLAG_END_HEADERS, requestBlock("POST", path, fields));
}

std::string headers(std::int32_t streamId, std::uint8_t flags, std::string_view block) {
  return frame(NGHTTP2_HEADERS, flags, streamId, block);
}

std::string data(std::int32_t streamId, std::uint8_t flags, std::string_view payload) {
  return frame(NGHTTP2_DATA, flags, streamId, payload);
}

namespace {

std::string bigEndian32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

}  // namespace

// The payload is five bytes: the stream depended on, whose top bit would mean exclusive, then the
// weight less one, so 0x0f is weight 16.
std::string priority(std::int32_t streamId, std::int32_t dependency) {
  return frame(NGHTTP2_PRIORITY, 0, streamId, bigEndian32(static_cast<std::uint32_t>(dependency)) + "\x0f");
}

std::string rstStream(std::int32_t streamId, std::uint32_t code) {
  return frame(NGHTTP2_RST_STREAM, 0, streamId, bigEndian32(code));
}

std::string windowUpdate(std::int32_t streamId, std::uint32_t increment) {
  return frame(NGHTTP2_WINDOW_UPDATE, 0, streamId, bigEndian32(increment));
}

// Each entry takes six bytes, two for the identifier and four for the value; no entries give an
// empty payload, which is valid.
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id & 0xff);
    payload += bigEndian32(value);
  }
  return frame(NGHTTP2_SETTINGS, 0, 0, payload);
}

std::string ping(std::uint64_t payload, std::uint8_t flags) {
  return frame(
      NGHTTP2_PING, flags, 0,
      bigEndian32(static_cast<std::uint32_t>(payload >> 32)) + bigEndian32(static_cast<std::uint32_t>(payload)));
}

std::string opening() {
  return std::string(kClientPreface) + settings({}) + frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
}

}  // namespace wire

std::shared_ptr<RawPeer> RawPeer::make(asio::any_io_executor executor) {
  return std::make_shared<RawPeer>(std::move(executor));
}

RawPeer::RawPeer(asio::any_io_executor executor) : socket_(executor) {}

Task<bool> RawPeer::connect(std::uint16_t port) {
  const asio::ip::tcp::endpoint server{asio::ip::address_v4::loopback(), port};
  auto [error] = co_await socket_.async_connect(server, useTask);
  if (error) co_return false;
  socket_.set_option(asio::ip::tcp::no_delay(true));
  // The peer is passed as a parameter, not captured: the coroutine's frame then holds the shared
  // pointer, which keeps the peer alive until reading ends, even if the test drops its own.
  auto readLoop = [](std::shared_ptr<RawPeer> peer) -> Task<> { co_await peer->reader(); };
  spawnLogged(socket_.get_executor(), readLoop(shared_from_this()), "raw peer reader");
  co_return true;
}

// The bytes are taken by value so that they live in the coroutine's frame for as long as the write
// needs them.
Task<bool> RawPeer::write(std::string bytes) {
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(bytes), useTask);
  co_return !error;
}

Task<bool> RawPeer::until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(socket_.get_executor());
  // The condition is tested before the deadline, so one that already holds succeeds whatever the
  // limit.
  while (!done() && !closed) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(1ms);
    co_await timer.async_wait(useTask);
  }
  co_return true;
}

Task<bool> RawPeer::sync() {
  // A fresh payload for each call keeps an earlier acknowledgement from being taken for this one.
  const std::uint64_t payload = nextPing_++;
  auto written = co_await write(wire::ping(payload));
  if (!written) co_return false;
  const std::function<bool()> answered = [this, payload] { return acknowledged(payload); };
  auto arrived = co_await until(answered);
  // The wait also ends well when the connection closes, so the acknowledgement is looked for once
  // more.
  co_return arrived&& acknowledged(payload);
}

bool RawPeer::acknowledged(std::uint64_t payload) const {
  // Cutting the nine header bytes off a built PING leaves the eight payload bytes the server must
  // echo.
  const std::string expected = wire::ping(payload).substr(kFrameHeaderBytes);
  for (const auto& frame : frames) {
    if (frame.type == NGHTTP2_PING && (frame.flags & NGHTTP2_FLAG_ACK) && frame.payload == expected) return true;
  }
  return false;
}

void RawPeer::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

Task<> RawPeer::reader() {
  for (;;) {
    auto frame = co_await readRawFrame(socket_);
    if (!frame) break;
    frames.push_back(std::move(*frame));
  }
  // Set only after the last complete frame is stored, so whoever sees it can rely on the list
  // being final.
  closed = true;
}

}  // namespace quill::test
