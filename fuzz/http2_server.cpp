// The HTTP/2 server driven whole by arbitrary client bytes, without sockets: an in-memory stream hands the input
// over in a few pieces and swallows the answers, and a handler answers in the ways a site does (bodies large and
// small, uploads read, 1xx, trailers, a body source, aborts, refused bodies, fields of the client's choosing,
// header blocks too large to send).
// Every input must end with serve() returned, every handler returned and nothing left running; what the server
// sent must be whole frames that a server may send.
//
// Time limits are either zero (they strike at their first check) or far away (they never strike): both are
// independent of how long a run takes, so each input runs the same way every time. The io_context is polled
// until nothing is ready, then the stream is closed as a peer going away would, and the teardown must end
// without waiting for any timer.

#include "base/byte_stream.hpp"
#include "base/signal.hpp"
#include "base/spawn.hpp"
#include "http/handler.hpp"
#include "http2/server.hpp"
#include "http2/settings.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace quill;
using namespace std::chrono_literals;

// The client's side of the connection: the input in pieces, then silence until closed.
class MemoryStream final : public ByteStream {
 public:
  MemoryStream(asio::any_io_executor executor, std::vector<ByteView> pieces, bool yieldEachRead)
      : executor_(executor), pieces_(std::move(pieces)), yieldEachRead_(yieldEachRead), closedSignal_(executor) {}

  Task<Result<std::size_t>> read(std::span<std::uint8_t> into) override {
    // A posted turn lets the writer and the handlers run between reads, as they would between network reads.
    if (yieldEachRead_) co_await asio::post(executor_, asio::use_awaitable);
    if (closed_) co_return Error("memory stream: closed", ErrorKind::closed);
    if (into.empty()) co_return std::size_t{0};
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) {
      co_await closedSignal_.wait();
      co_return Error("memory stream: closed", ErrorKind::closed);
    }
    ByteView& piece = pieces_[next_];
    const std::size_t n = std::min(piece.size(), into.size());
    std::memcpy(into.data(), piece.data(), n);
    piece = piece.subspan(n);
    co_return n;
  }

  Task<Transfer> write(ByteView bytes) override {
    if (closed_) co_return Transfer{0, Error("memory stream: closed", ErrorKind::closed)};
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    co_return Transfer{bytes.size(), std::nullopt};
  }

  void close() override {
    closed_ = true;
    closedSignal_.fire();
  }

  std::string localAddress() const override { return "192.0.2.2:443"; }
  std::string remoteAddress() const override { return "192.0.2.1:50000"; }

  Bytes sent;

 private:
  asio::any_io_executor executor_;
  std::vector<ByteView> pieces_;
  std::size_t next_ = 0;
  bool yieldEachRead_;
  bool closed_ = false;
  Signal closedSignal_;
};

// Answer bytes read by the server itself, as from a file; one that fails stands for a read error.
class PatternSource final : public http::BodySource {
 public:
  explicit PatternSource(bool fails) : fails_(fails) {}
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    if (fails_) return Error("pattern source: read failed");
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = static_cast<std::uint8_t>((offset + i) % 251);
    return {};
  }

 private:
  bool fails_;
};

Task<std::size_t> readWholeBody(http::Request& request, std::size_t pieceSize) {
  std::vector<std::uint8_t> piece(pieceSize);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await request.readBody(piece);
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

// The path's second character picks the way of answering, so that mutations of a seed reach each of them.
class Answering final : public http::Handler {
 public:
  Task<> serve(http::ResponseWriter& response, http::Request& request) override {
    const char how = request.path.size() > 1 ? request.path[1] : '-';
    switch (how) {
      case 'r': {  // an upload read in small pieces, then its size
        const std::size_t total = co_await readWholeBody(request, 7);
        auto written = co_await response.write(asBytes("read " + std::to_string(total)));
        (void)written;
        break;
      }
      case 'c': {  // 100 Continue first, then the upload
        response.writeHeader(100);
        const std::size_t total = co_await readWholeBody(request, 4096);
        response.header().set("content-length", std::to_string(total % 10));
        auto written = co_await response.write(asBytes(std::string(total % 10, 'c')));
        (void)written;
        break;
      }
      case 'b': {  // more than any window allows at first, and more than the stream's buffer holds
        const std::string chunk(40000, 'b');
        for (int i = 0; i < 8; ++i) {
          auto written = co_await response.write(asBytes(chunk));
          if (!written) break;
        }
        break;
      }
      case 't': {  // trailers after a body, including fields HTTP/2 forbids
        response.trailers().add("x-checksum", "42");
        response.trailers().add("connection", "close");
        response.trailers().add("Bad Name", "v");
        auto written = co_await response.write(asBytes("with trailers"));
        (void)written;
        break;
      }
      case 'f':
      case 'F': {  // a body source, declared length; 'F' fails part-way
        PatternSource source(how == 'F');
        response.header().set("content-length", "70000");
        auto written = co_await response.writeFrom(source, 3, 70000);
        (void)written;
        break;
      }
      case 'a': {  // part of an answer, then a reset
        auto written = co_await response.write(asBytes("partial"));
        (void)written;
        auto flushed = co_await response.flush();
        (void)flushed;
        response.abort();
        break;
      }
      case 'n': {  // a status that forbids a body, and a body all the same
        response.writeHeader(request.method == "POST" ? 304 : 204);
        auto written = co_await response.write(asBytes("no"));
        (void)written;
        break;
      }
      case 'l': {  // more than the declared length
        response.header().set("content-length", "3");
        auto written = co_await response.write(asBytes("toolong"));
        (void)written;
        break;
      }
      case 'h': {  // the request's own fields sent back, names and values as the client chose them
        for (const auto& field : request.headers) response.header().add(field.name, field.value);
        response.header().add(request.method, request.authority);
        response.writeHeader(static_cast<int>(request.query.size()) + 100);
        auto written = co_await response.write(asBytes(request.escapedPath));
        (void)written;
        break;
      }
      case 'w': {  // waits until the stream is reset or the connection ends
        auto flushed = co_await response.flush();
        (void)flushed;
        co_await request.cancellation()->done();
        break;
      }
      case 'i': {  // more informational answers than a request may send, then the final one
        for (int i = 0; i < 40; ++i) {
          response.header().set("link", request.authority);
          response.writeHeader(103);
        }
        response.header().clear();
        auto written = co_await response.write(asBytes("hints"));
        (void)written;
        break;
      }
      case 'x': {  // a header block larger than the session sends, then another answer in its place
        response.header().set("x-large", std::string(70000, 'x'));
        response.writeHeader(200);
        auto flushed = co_await response.flush();
        (void)flushed;
        response.writeHeader(203);
        auto written = co_await response.write(asBytes("again"));
        (void)written;
        break;
      }
      case 'e':  // nothing written at all
        break;
      default: {
        response.header().set("content-type", "text/plain");
        auto written = co_await response.write(asBytes("ok " + request.path));
        (void)written;
      }
    }
  }
};

// The server's frames as sent: whole (except a last one cut off by the close), each of a kind a server sends,
// none longer than any client accepts, DATA and HEADERS only on the client's streams; the SETTINGS first.
void checkSent(const Bytes& sent) {
  std::size_t at = 0;
  bool first = true;
  while (sent.size() - at >= http2::kFrameHeaderLength) {
    const std::uint8_t* head = sent.data() + at;
    const std::size_t length = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
    const std::uint8_t type = head[3];
    const std::uint32_t streamId = ((head[5] & 0x7fu) << 24) | (head[6] << 16) | (head[7] << 8) | head[8];
    if (length > 16384) std::abort();
    if (first && (type != NGHTTP2_SETTINGS || length != http2::kSettings.size() * 6)) std::abort();
    first = false;
    switch (type) {
      case NGHTTP2_DATA:
      case NGHTTP2_HEADERS:
      case NGHTTP2_CONTINUATION:
        if (streamId % 2 != 1) std::abort();
        break;
      case NGHTTP2_RST_STREAM:
        if (streamId == 0) std::abort();
        break;
      case NGHTTP2_SETTINGS:
      case NGHTTP2_PING:
      case NGHTTP2_GOAWAY:
        if (streamId != 0) std::abort();
        break;
      case NGHTTP2_WINDOW_UPDATE:
        break;
      default:
        std::abort();  // no PUSH_PROMISE, PRIORITY or unknown frame from this server
    }
    if (sent.size() - at - http2::kFrameHeaderLength < length) break;
    at += http2::kFrameHeaderLength + length;
  }
}

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0 steers the run: the preface added by the harness (bit 0), a posted turn before each read (bit 1),
  // and which time limits strike at once (bits 2-7). Byte 1 seeds the piece sizes.
  const std::uint8_t steer = data[0];
  std::uint32_t seed = data[1];
  const ByteView wire(data + 2, size - 2);

  const auto limit = [steer](int bit) { return (steer >> bit) & 1 ? std::chrono::steady_clock::duration(0) : 24h; };
  http2::ServerLimits limits;
  limits.preface = limit(2);
  limits.firstFrame = limit(3);
  limits.readIdle = limit(4);
  limits.pingTimeout = limit(5);
  limits.unreadBodyTime = limit(6);
  limits.unreadBodyBytes = (steer >> 7) & 1 ? 0 : 64 * 1024;

  std::vector<ByteView> pieces;
  if ((steer & 1) == 0) pieces.push_back(asBytes(kClientPreface));
  for (std::size_t at = 0; at < wire.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = std::min<std::size_t>(1 + (seed >> 16) % 600, wire.size() - at);
    pieces.push_back(wire.subspan(at, length));
    at += length;
  }

  asio::io_context io(1);
  MemoryStream stream(io.get_executor(), std::move(pieces), (steer & 2) != 0);
  bool served = false;
  asio::co_spawn(io, http2::serve(stream, std::make_shared<Answering>(), limits),
                 [&served](std::exception_ptr failure) {
                   if (failure) std::abort();
                   served = true;
                 });
  // Everything the input sets going, until nothing is left to run but waits.
  while (io.poll() > 0) {
  }
  stream.close();
  io.restart();
  // The teardown needs no timer: one still pending here would hold the context for a day.
  io.run_for(10s);
  if (!served || !io.stopped()) std::abort();
  checkSent(stream.sent);
  return 0;
}
