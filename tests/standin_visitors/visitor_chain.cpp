/*
 * Builds a loopback chain in which a visitor's request enters at an acceptor, crosses a tunnel
 * session on a TCP connection, reaches an HTTP/2 server and is answered by a small site that picks
 * its behaviour by path. The site and the tests share one SiteRecord, through which a test reads
 * what was produced and releases a held upload. All of it works on the chain's one io_context, so
 * the servers go on only while a test runs that loop. The constructor builds from the program's
 * end towards the visitors, and the destructor closes from the visitors' end.
 */
#include "visitor_chain.hpp"

#include "base/spawn.hpp"
#include "base/tcp_byte_stream.hpp"
#include "standin/visitor_port.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace quill::test {
namespace {

using asio::ip::tcp;

class Site final : public http::Handler {
 public:
  explicit Site(std::shared_ptr<SiteRecord> record) : record_(std::move(record)) {}

  Task<> serve(http::ResponseWriter& response, http::Request& request) override {
    if (request.path == "/fields") co_return co_await fields(response, request);
    if (request.path == "/echo") co_return co_await echo(response, request);
    if (request.path == "/large") co_return co_await large(response, request);
    if (request.path == "/endless") co_return co_await endless(response);
    if (request.path == "/trailers") {
      co_await response.write(asBytes("body\n"));
      response.trailers().add("x-checksum", "42");
      co_return;
    }
    if (request.path == "/early") {
      response.header().set("Link", "</style.css>; rel=preload");
      response.writeHeader(103);
      // Cleared so that the Link field of the 103 isn't repeated in the final answer.
      response.header().clear();
      response.header().set("Content-Type", "text/plain");
      co_await response.write(asBytes("after hints\n"));
      co_return;
    }
    if (request.path == "/reset") {
      co_await response.write(asBytes(std::string(1000, 'r')));
      // Without the flush the bytes might still be buffered when the stream is aborted, and the
      // visitor could see no start of an answer.
      co_await response.flush();
      response.abort();
      co_return;
    }
    if (request.path == "/hold-upload") co_return co_await holdUpload(response, request);
    response.writeHeader(404);
  }

 private:
  static Task<> fields(http::ResponseWriter& response, http::Request& request) {
    std::string text = ":method: " + request.method + "\n:scheme: " + request.scheme +
                       "\n:authority: " + request.authority + "\n:path: " + request.escapedPath +
                       (request.hasQuery ? "?" + request.query : "") + "\n";
    for (const auto& field : request.headers) text += field.name + ": " + field.value + "\n";
    response.header().set("Content-Type", "text/plain");
    co_await response.write(asBytes(text));
  }

  static Task<> echo(http::ResponseWriter& response, http::Request& request) {
    Bytes piece(64 * 1024);
    for (;;) {
      auto received = co_await request.readBody(piece);
      if (!received || *received == 0) co_return;
      // Named before it is tested: g++ 12 miscompiles co_await inside conditions.
      const auto written = co_await response.write(ByteView(piece).first(*received));
      if (!written) co_return;
    }
  }

  Task<> large(http::ResponseWriter& response, http::Request& request) {
    std::uint64_t total = 0;
    const std::string_view query = request.query;
    // Digits start at offset 6, just past "bytes=", so "bytes=500" gives 500. If the prefix or the
    // number is missing, total stays 0 and the answer is empty.
    if (query.starts_with("bytes=")) std::from_chars(query.data() + 6, query.data() + query.size(), total);
    response.header().set("Content-Length", std::to_string(total));
    Bytes piece(64 * 1024);
    for (std::uint64_t at = 0; at < total;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - at));
      // The pattern follows the offset in the whole answer: the second piece starts at 65536, so
      // its first byte is 65536 % 251 = 25, and a lost piece shows.
      for (std::size_t i = 0; i < n; ++i) piece[i] = patternByte(at + i);
      // Counted before the write, so a piece whose write fails is included.
      record_->produced += n;
      const auto written = co_await response.write(ByteView(piece).first(n));
      if (!written) co_return;
      at += n;
    }
  }

  Task<> endless(http::ResponseWriter& response) {
    const Bytes piece(64 * 1024, 'e');
    for (;;) {
      auto written = co_await response.write(piece);
      if (!written) {
        record_->endlessStop = written.error().message();
        co_return;
      }
    }
  }

  Task<> holdUpload(http::ResponseWriter& response, http::Request& request) {
    while (!record_->uploadReleased) co_await sleepFor(5ms);
    Bytes piece(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto received = co_await request.readBody(piece);
      // A broken upload gets no count; only a body read to its end, a read of 0, does.
      if (!received) co_return;
      if (*received == 0) break;
      total += *received;
    }
    co_await response.write(asBytes(std::to_string(total)));
  }

  std::shared_ptr<SiteRecord> record_;
};

// A null session means no route. The loopback address is accepted because url() names it.
standin::Route routeFor(const std::shared_ptr<standin::TunnelSession>& session, std::string_view host) {
  if (host == "site.qil" || host == "127.0.0.1") return {session, "site.qil"};
  return {nullptr, std::string(host)};
}

}  // namespace

http::HandlerPtr makeSite(std::shared_ptr<SiteRecord> record) { return std::make_shared<Site>(std::move(record)); }

Task<> sleepFor(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(useTask);
}

VisitorChain::VisitorChain(standin::TunnelSession::Options options)
    : visitors_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  program_ = std::make_unique<ProxyFront>(io.get_executor(), makeSite(site));
  tcp::socket tunnel(io);
  // This blocks the thread that will later run the loop, which works because the system completes
  // the handshake for a listening socket before anyone accepts.
  tunnel.connect(tcp::endpoint(asio::ip::address_v4::loopback(), program_->port()));
  tunnel.set_option(tcp::no_delay(true));
  session_ = standin::TunnelSession::start(io.get_executor(), std::make_shared<TcpByteStream>(std::move(tunnel)),
                                           options);
  visitorPort_ = visitors_.local_endpoint().port();
  spawnLogged(io, standin::serveVisitors(visitors_, [session = session_](std::string_view host) {
                return routeFor(session, host);
              }), "visitor port");
}

VisitorChain::~VisitorChain() {
  boost::system::error_code ignored;
  visitors_.close(ignored);
  session_->close();
  program_->stop();
  // Lets the coroutines notice the closings and end while the acceptor they refer to still exists.
  io.run_for(50ms);
}

std::string VisitorChain::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(visitorPort_) + path;
}

}  // namespace quill::test
