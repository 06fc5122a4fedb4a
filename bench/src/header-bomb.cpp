// CPU time the HTTP/2 server spends on header blocks built to blow up as they are decoded: one table entry of
// nearly 4 KiB, then one byte per further reference to it, so that every byte on the wire is a 4 KiB field.
// For each shape: the process's CPU time and the wall time from the first byte of the block until the server
// has answered the next request on the same connection, or ended the connection (client and server share this
// one thread, as the program's connections share its one thread).

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "base/asio.hpp"
#include "base/spawn.hpp"
#include "base/tcp_byte_stream.hpp"
#include "http2/server.hpp"

namespace {

using namespace quill;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t streamId, std::string_view payload) {
  std::string out;
  for (int shift = 16; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((streamId >> shift) & 0xff);
  out.append(payload);
  return out;
}

std::string length(std::size_t value) {
  // An HPACK string length with its 7-bit prefix, not Huffman-coded.
  std::string out;
  if (value < 127) return std::string(1, static_cast<char>(value));
  out += '\x7f';
  value -= 127;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// GET https://example.qil/ from the static table, and a literal authority.
const std::string kRequest = std::string("\x82\x87\x84\x01") + length(11) + "example.qil";

std::string bomb(std::string_view start, std::size_t bytes) {
  std::string block(start);
  block += '\x40' + length(1) + "x" + length(4062) + std::string(4062, 'a');
  block.append(bytes - block.size(), '\xbe');
  return block;
}

struct Shape {
  const char* name;
  std::string frames;  // on stream 1; stream 3 follows
};

struct Figures {
  double cpu;
  double wall;
  bool answered;  // the next request was answered; else the server ended the connection
};

// Reads the body to its end, so that trailers reach a stream that is still open, then answers.
class OkHandler final : public http::Handler {
 public:
  Task<> serve(http::ResponseWriter& response, http::Request& request) override {
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
      auto n = co_await request.readBody(chunk);
      if (!n || *n == 0) break;
    }
    co_await response.write(asBytes("ok"));
  }
};

// True once the stream is answered; false when the connection ends first (a GOAWAY, or the close).
Task<bool> readUntilAnswered(asio::ip::tcp::socket& socket, std::uint32_t streamId) {
  for (;;) {
    std::uint8_t header[9];
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(header), useTask);
    if (error) co_return false;
    const std::size_t size = (std::size_t{header[0]} << 16) | (std::size_t{header[1]} << 8) | header[2];
    std::string payload(size, '\0');
    if (size > 0) {
      auto [payloadError, m] = co_await asio::async_read(socket, asio::buffer(payload), useTask);
      if (payloadError) co_return false;
    }
    const std::uint32_t id = ((header[5] & 0x7fu) << 24) | (header[6] << 16) | (header[7] << 8) | header[8];
    if (id == streamId && (header[4] & NGHTTP2_FLAG_END_STREAM)) co_return true;
    if (header[3] == NGHTTP2_GOAWAY) co_return false;
  }
}

Figures measure(const Shape& shape) {
  asio::io_context io(1);
  Figures figures{};
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  auto server = [&]() -> Task<> {
    auto [error, socket] = co_await acceptor.async_accept(useTask);
    if (error) co_return;
    TcpByteStream stream(std::move(socket));
    co_await http2::serve(stream, std::make_shared<OkHandler>());
  };
  auto client = [&]() -> Task<> {
    asio::ip::tcp::socket socket(io);
    const asio::ip::tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
    auto [error] = co_await socket.async_connect(endpoint, useTask);
    if (error) throw std::runtime_error("no loopback connection");
    // The client preface, SETTINGS, and the acknowledgement that puts the server's 1 MiB frames in force.
    const std::string opening = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(NGHTTP2_SETTINGS, 0, 0, "") +
                                frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
    co_await asio::async_write(socket, asio::buffer(opening), useTask);
    const std::string rest =
        shape.frames + frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 3, kRequest);
    const std::clock_t cpuStart = std::clock();
    const auto wallStart = Clock::now();
    // The server may end the connection before it has read all of this.
    co_await asio::async_write(socket, asio::buffer(rest), useTask);
    auto answered = co_await readUntilAnswered(socket, 3);
    figures.answered = answered;
    figures.cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    figures.wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    boost::system::error_code ignored;
    socket.close(ignored);
    acceptor.close(ignored);
  };
  spawnLogged(io, server(), "bench server");
  asio::co_spawn(io, client(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::uint8_t endsBoth = NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS;
  std::string continued = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, bomb(kRequest, kMiB));
  for (int i = 0; i < 8; ++i) {
    continued += frame(NGHTTP2_CONTINUATION, i == 7 ? NGHTTP2_FLAG_END_HEADERS : 0, 1, std::string(kMiB, '\xbe'));
  }
  const Shape shapes[] = {
      // The floor: the same number of bytes as a body, which costs only the moving.
      {"1 MiB request body (for comparison)",
       frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, kRequest) +
           frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, std::string(kMiB, 'd'))},
      {"1 MiB HEADERS frame", frame(NGHTTP2_HEADERS, endsBoth, 1, bomb(kRequest, kMiB))},
      {"9 MiB in HEADERS + 8 CONTINUATION", continued},
      {"1 MiB of request trailers", frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, kRequest) +
                                        frame(NGHTTP2_HEADERS, endsBoth, 1, bomb("", kMiB))},
  };
  std::printf("%-38s %10s %10s   %s (best of %d)\n", "header block", "CPU s", "wall s", "then", runs);
  for (const auto& shape : shapes) {
    Figures best{1e9, 1e9, false};
    for (int i = 0; i < runs; ++i) {
      auto figures = measure(shape);
      if (figures.cpu < best.cpu) best = figures;
    }
    std::printf("%-38s %10.4f %10.4f   %s\n", shape.name, best.cpu, best.wall,
                best.answered ? "next request answered" : "connection ended");
  }
}
