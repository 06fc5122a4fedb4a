// The proxy behind the program's HTTP/2 server, with real HTTP/2 clients in front (libcurl in this process,
// the curl program for the large transfers) and a scripted HTTP/1.1 server behind.
#include "httpclient/curl_multi.hpp"
#include "httpclient/transfer.hpp"
#include "site/proxy/reverse_proxy.hpp"
#include "site/proxy/target_url.hpp"
#include "site/target.hpp"

#include "support/proxy_front.hpp"
#include "support/proxy_http_server.hpp"
#include "support/proxy_run.hpp"
#include "support/resident_memory.hpp"
#include "support/run_command.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

namespace quill::site {
namespace {

using namespace std::chrono_literals;
using httpclient::Transfer;
using test::ProxyHttpServer;
using test::ServerExchange;
using test::residentBytes;

// Waits without blocking the thread: the timer runs on the caller's executor, so the client, the
// proxy and the local server on the same loop go on meanwhile.
Task<> sleepFor(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(useTask);
}

// What an HTTP/2 visitor got.
struct Visit {
  // The 1xx statuses in order of arrival, kept apart from the final status.
  std::vector<int> interim;
  // Stays 0 if the exchange broke before a final head came.
  int status = 0;
  http::Headers headers;
  std::string body;
  http::Headers trailers;
  std::string error;  // why the exchange broke, if it did
};

// Each case over each of the proxy's transports.
class ProxyHttp2Test : public ::testing::TestWithParam<ProxyTransportKind> {
 protected:
  // The order matters: the local server must be up first because the proxy's target is built from
  // its URL, and the front needs the finished proxy. `targetSuffix` extends that URL, so "/app"
  // puts each request below that path.
  void start(test::ServerScript script, std::string targetSuffix = "", ProxyLimits limits = {}) {
    local = std::make_unique<ProxyHttpServer>(io.get_executor(), std::move(script));
    auto proxy = reverseProxy(io.get_executor(), *parseTargetUrl(local->url() + targetSuffix), limits, GetParam());
    front = std::make_unique<test::ProxyFront>(io.get_executor(), logged(proxy));
  }

  std::shared_ptr<Transfer> request(const std::string& path, std::vector<std::string> headerLines = {}) {
    auto transfer = Transfer::create(clients);
    // libcurl copies the string it is given, so this local may go when the function returns.
    const std::string url = front->url() + path;
    curl_easy_setopt(transfer->easy(), CURLOPT_URL, url.c_str());
    // Speaks HTTP/2 from the first byte on a plain connection, with no upgrade and no TLS.
    curl_easy_setopt(transfer->easy(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    // libcurl 7.88 fails a second request on a reused prior-knowledge HTTP/2 connection, whatever the server.
    curl_easy_setopt(transfer->easy(), CURLOPT_FORBID_REUSE, 1L);
    transfer->setHeaderLines(headerLines);
    return transfer;
  }

  // The transfer is taken by value so that the coroutine keeps it alive while suspended. A failure
  // at any stage returns what had arrived by then, with `error` filled in.
  static Task<Visit> complete(std::shared_ptr<Transfer> transfer) {
    Visit visit;
    if (auto started = transfer->start(); !started) {
      visit.error = started.error().message();
      co_return visit;
    }
    // Interim heads such as 103 may come before the real one, so heads are read until one isn't
    // informational. Only that one sets the status and the headers.
    for (;;) {
      auto head = co_await transfer->readHead();
      if (!head) {
        visit.error = head.error().message();
        co_return visit;
      }
      if (head->informational()) {
        visit.interim.push_back(head->status);
        continue;
      }
      visit.status = head->status;
      visit.headers = std::move(head->headers);
      break;
    }
    std::vector<std::uint8_t> piece(64 * 1024);
    for (;;) {
      auto count = co_await transfer->readBody(piece);
      if (!count) {
        visit.error = count.error().message();
        co_return visit;
      }
      // A count of zero is the end of the body, not an empty piece. The trailers come after it, so
      // they are fetched once the loop has ended.
      if (*count == 0) break;
      visit.body.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*count));
    }
    visit.trailers = transfer->trailers();
    co_return visit;
  }

  // Runs the shared loop until the visit is complete, so the server, the proxy and the client all
  // make progress inside this call.
  Visit get(const std::string& path, std::vector<std::string> headerLines = {}) {
    return test::runTask(io, complete(request(path, std::move(headerLines))));
  }

  // Connections and handlers still winding down get their turn before the loop goes, so none is left
  // suspended with what it holds.
  void TearDown() override {
    if (front) front->stop();
    if (local) local->stop();
    // A stopped context would return from run_for at once without running anything.
    if (io.stopped()) io.restart();
    io.run_for(200ms);
  }

  // Declared first so that it is destroyed last: the members below are all built on its executor.
  asio::io_context io;
  std::shared_ptr<httpclient::CurlMulti> clients = httpclient::CurlMulti::create(io.get_executor());
  std::unique_ptr<ProxyHttpServer> local;
  std::unique_ptr<test::ProxyFront> front;
};

std::string transportName(const ::testing::TestParamInfo<ProxyTransportKind>& info) {
  return info.param == ProxyTransportKind::curl ? "Curl" : "Beast";
}

INSTANTIATE_TEST_SUITE_P(BothTransports, ProxyHttp2Test,
                         ::testing::Values(ProxyTransportKind::curl, ProxyTransportKind::beast), transportName);

TEST_P(ProxyHttp2Test, TheLocalServerSeesTheRewriteAndTheVisitorTheCleanAnswer) {
  start([](ServerExchange& exchange) -> Task<> {
    co_await exchange.send(
        "HTTP/1.1 200 OK\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\nX-Kept: yes\r\n"
        "Content-Length: 2\r\n\r\nok");
  }, "/app");
  ::testing::internal::CaptureStderr();
  // The forged forwarding fields come in both spellings, with hyphens and with underscores.
  // "Accept:" with no value keeps libcurl from adding its own Accept, so the exact list of names
  // below holds.
  auto visit = get("/x?b=2;c&d=%zz&e=5", {"X-Forwarded-For: 6.6.6.6", "Forwarded: for=6.6.6.6",
                                          "X-Forwarded-Proto: http", "te: trailers", "Accept:",
                                          // Taken for the forwarding and hop-by-hop fields by many frameworks.
                                          "X_Forwarded_For: 6.6.6.6", "x_forwarded_host: evil.example",
                                          "x_forwarded_proto: http", "keep_alive: 1", "proxy_connection: close"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(visit.error, "");
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.body, "ok");
  EXPECT_EQ(visit.headers.get("x-kept").value_or(""), "yes");
  // The answer's Connection field names X-Hop, which makes it hop-by-hop like Keep-Alive and
  // Connection itself. X-Kept isn't named and so passes.
  EXPECT_FALSE(visit.headers.has("x-hop"));
  EXPECT_FALSE(visit.headers.has("keep-alive"));
  EXPECT_FALSE(visit.headers.has("connection"));
  // The log shows the target as the visitor sent it, including the query parts that are dropped on
  // the way to the local server.
  EXPECT_NE(log.find("GET /x?b=2;c&d=%zz&e=5 200"), std::string::npos) << log;

  ASSERT_EQ(local->requests().size(), 1u);
  const auto& sent = *local->requests()[0];
  // "b=2;c" holds a semicolon and "d=%zz" a broken escape, so both are dropped and only e=5 is
  // left, under the target's own path.
  EXPECT_EQ(sent.target, "/app/x?e=5");
  // Compares the whole list in order, so an extra field fails the test as surely as a missing one.
  const std::vector<std::string> names = {"Host", "Te", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"};
  EXPECT_EQ(sent.headerNames, names);
  EXPECT_EQ(sent.headers.get("Te").value_or(""), "trailers");
  EXPECT_EQ(sent.headers.get("X-Forwarded-For").value_or(""), "127.0.0.1");
  EXPECT_EQ(sent.headers.get("X-Forwarded-Host").value_or(""), "127.0.0.1:" + std::to_string(front->port()));
  EXPECT_EQ(sent.headers.get("X-Forwarded-Proto").value_or(""), "https");
}

TEST_P(ProxyHttp2Test, EarlyHintsAndTrailersReachTheVisitor) {
  start([](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
    co_await exchange.send(
        "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-Sum: 99\r\n\r\n");
  });
  auto visit = get("/", {"te: trailers"});
  ASSERT_EQ(visit.error, "");
  // The 103 is passed on as a head of its own, before the final one.
  EXPECT_EQ(visit.interim, std::vector<int>{103});
  EXPECT_EQ(visit.status, 200);
  // Link belonged to the 103 alone and must not be carried over into the final head.
  EXPECT_FALSE(visit.headers.has("link"));
  EXPECT_EQ(visit.headers.get("trailer").value_or(""), "X-Sum");
  EXPECT_EQ(visit.body, "hello");
  EXPECT_EQ(visit.trailers.get("x-sum").value_or(""), "99");
}

TEST_P(ProxyHttp2Test, AnEventReachesTheVisitorBeforeTheNextIsSent) {
  bool firstArrived = false;
  bool serverWaitedInVain = false;
  start([&](ServerExchange& exchange) -> Task<> {
    co_await exchange.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "9\r\ndata: 1\n\n\r\n");
    // The second event is held back until the client has seen the first, for at most 500 * 10ms =
    // 5 seconds. A proxy that collected the body before passing it on would let the wait run out.
    for (int i = 0; i < 500 && !firstArrived; ++i) co_await sleepFor(10ms);
    serverWaitedInVain = !firstArrived;
    co_await exchange.send("9\r\ndata: 2\n\n\r\n0\r\n\r\n");
  });
  auto transfer = request("/events");
  // The lambda is called on the spot, and its closure lives until runTask returns. The coroutine
  // reaches its captures through that closure, so it must finish within this statement.
  auto body = test::runTask(io, [&]() -> Task<std::string> {
    if (!transfer->start()) co_return "no start";
    auto head = co_await transfer->readHead();
    if (!head) co_return head.error().message();
    std::string body;
    std::vector<std::uint8_t> piece(1024);
    for (;;) {
      auto count = co_await transfer->readBody(piece);
      if (!count) co_return count.error().message();
      if (*count == 0) co_return body;
      body.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*count));
      // Searches all the text so far, since an event may arrive split over several reads.
      if (body.find("data: 1\n\n") != std::string::npos) firstArrived = true;
    }
  }());
  // The body would be the same if both events came together at the end, so the flag checked next
  // is what proves the timing.
  EXPECT_EQ(body, "data: 1\n\ndata: 2\n\n");
  EXPECT_FALSE(serverWaitedInVain);
}

TEST_P(ProxyHttp2Test, ABrokenAnswerResetsItsStreamWhileOthersOnTheConnectionGoOn) {
  start([](ServerExchange& exchange) -> Task<> {
    // Announces 100000 bytes but sends 30000 before closing, so the proxy can tell that the answer
    // was cut short after its head had already gone out.
    if (exchange.request().target == "/break") {
      co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      co_await exchange.sendPattern(30000);
      exchange.close(true);
      co_return;
    }
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n");
    // The pause holds the long body back a little, so the other stream has time to break while
    // this one is still open.
    co_await sleepFor(50ms);
    co_await exchange.sendPattern(3'000'000);
  });
  // nghttp sends both requests at once on one connection: the first on stream 13, the second on 15.
  ::testing::internal::CaptureStderr();
  // With -n nghttp discards the bodies and with -v it prints the frames, which the checks below
  // read as text.
  const std::string frames =
      test::runTask(io, test::runCommand("nghttp -nv " + front->url() + "/break " + front->url() + "/long")).output;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(frames.find("recv RST_STREAM frame <length=4, flags=0x00, stream_id=13>\n"
                        "          (error_code=INTERNAL_ERROR(0x02))"),
            std::string::npos)
      << frames;
  std::uint64_t longBytes = 0;
  bool longEnded = false;
  std::istringstream lines(frames);
  for (std::string line; std::getline(lines, line);) {
    unsigned length = 0, flags = 0, stream = 0;
    // Only DATA lines convert all three fields; the time in front is skipped and not counted. The
    // lengths on stream 15 add up to the body received, and flag bit 1 is END_STREAM.
    if (std::sscanf(line.c_str(), "[ %*f] recv DATA frame <length=%u, flags=0x%x, stream_id=%u>", &length, &flags,
                    &stream) == 3 &&
        stream == 15) {
      longBytes += length;
      longEnded = longEnded || (flags & 1);
    }
  }
  EXPECT_EQ(longBytes, 3'000'000u);
  EXPECT_TRUE(longEnded);
  // Equal first and last positions mean that the word appears at most once.
  EXPECT_EQ(frames.find("GOAWAY"), frames.rfind("GOAWAY"));  // only nghttp's own at the end
  // One connection for both requests shows that the break didn't force the client to open another.
  EXPECT_EQ(front->connections(), 1);
  EXPECT_NE(log.find("the server at " + local->url() + " broke off its answer: "), std::string::npos) << log;
  EXPECT_EQ(log.find("GET /break"), std::string::npos) << log;  // an aborted answer is no visit
  EXPECT_NE(log.find("GET /long 200"), std::string::npos) << log;
}

TEST_P(ProxyHttp2Test, ALocalServerThatIsDownOrTooSlowGets502) {
  ProxyLimits limits;
  // Far shorter than the server's ten-minute sleep, so the limit is certain to run out first.
  limits.responseHeaders = 100ms;
  start([](ServerExchange&) -> Task<> { co_await sleepFor(10min); }, "", limits);
  ::testing::internal::CaptureStderr();
  auto slow = get("/slow");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slow.status, 502);
  // The visitor gets a general sentence, while the address and the reason go to the log alone.
  EXPECT_EQ(slow.body, "The site's own server isn't answering right now.\n");
  EXPECT_NE(log.find("the server at " + local->url() + " didn't answer: timeout awaiting response headers\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("GET /slow 502"), std::string::npos) << log;

  // With the local server stopped, the same proxy and URL now meet a server that is down and not
  // merely slow.
  local->stop();
  ::testing::internal::CaptureStderr();
  auto down = get("/down");
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(down.status, 502) << down.error;
  // Only the beginning is compared here: the reason that follows is left open, unlike the timeout
  // text above.
  EXPECT_NE(log.find("the server at " + local->url() + " didn't answer: "), std::string::npos) << log;
  EXPECT_NE(log.find("GET /down 502"), std::string::npos) << log;
}

TEST_P(ProxyHttp2Test, AnAnswerTooLargeForHttp2Gets502OrItsStreamReset) {
  std::string cookie = "HTTP/1.1 200 OK\r\nSet-Cookie: id=" + std::string(65600 - 3, 'c') + "\r\n";
  std::string fields = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 10000; ++i) fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  std::string trailers = "HTTP/1.1 200 OK\r\nTrailer: X-Trailer-0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  for (int i = 0; i < 70; ++i) trailers += "X-Trailer-" + std::to_string(i) + ": " + std::string(1024, 't') + "\r\n";
  trailers += "\r\n";
  const std::map<std::string, std::string> answers{{"/cookie", cookie + "Content-Length: 2\r\n\r\nok"},
                                                   {"/fields", fields + "Content-Length: 2\r\n\r\nok"},
                                                   {"/trailers", trailers}};
  start([&](ServerExchange& exchange) -> Task<> { co_await exchange.send(answers.at(exchange.request().target)); });
  // An answer or a reset within a second; such a stream used to wait for its answer until the connection ended.
  auto getWithinASecond = [&](const std::string& path, std::vector<std::string> headerLines = {}) {
    auto transfer = request(path, std::move(headerLines));
    curl_easy_setopt(transfer->easy(), CURLOPT_TIMEOUT_MS, 1000L);
    return test::runTask(io, complete(transfer));
  };

  for (std::string path : {"/cookie", "/fields"}) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStderr();
    auto visit = getWithinASecond(path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(visit.error, "");
    EXPECT_EQ(visit.status, 502);
    EXPECT_EQ(visit.body, "The site's own server isn't answering right now.\n");
    EXPECT_FALSE(visit.headers.has("set-cookie"));
    EXPECT_FALSE(visit.headers.has("x-field-0"));
    EXPECT_NE(log.find("the server at " + local->url() + " didn't answer: http2: the answer's header fields are too "
                       "large to send (over 64 KiB as one header block)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("GET " + path + " 502\n"), std::string::npos) << log;
  }

  // The status and the body went out before the trailers: the visitor got a 200, then the reset. curl forgets
  // a status whose stream is reset in the same read, as it is when the whole answer came at once.
  ::testing::internal::CaptureStderr();
  auto visit = getWithinASecond("/trailers", {"te: trailers"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(visit.status == 200 || visit.status == 0) << visit.status;
  EXPECT_NE(visit.error.find("INTERNAL_ERROR"), std::string::npos) << visit.error;
  EXPECT_TRUE(visit.trailers.empty());
  EXPECT_EQ(log.find("didn't answer"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /trailers 200\n"), std::string::npos) << log;
}

TEST_P(ProxyHttp2Test, OnlyTheFirstInformationalAnswersReachTheVisitor) {
  std::string answer;
  for (int i = 0; i < 1000; ++i) answer += "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  answer += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  start([&](ServerExchange& exchange) -> Task<> { co_await exchange.send(answer); });
  auto visit = get("/");
  EXPECT_EQ(visit.error, "");
  EXPECT_EQ(visit.interim, std::vector<int>(32, 103));
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.body, "ok");
}

// What an HTTP/2 client sends for `count` streams it opens with a GET and resets at once (the rapid reset
// attack), all in one piece as they would arrive in one read, ending with a PING: its acknowledgement shows that
// the server has taken in every frame before it.
std::string rapidResets(int count, const std::string& authority) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, nullptr);
  nghttp2_session_callbacks_del(callbacks);
  std::string out;
  const auto collect = [&] {
    const std::uint8_t* data = nullptr;
    for (ssize_t length; (length = nghttp2_session_mem_send(session, &data)) > 0;) {
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  const auto field = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.c_str())), std::strlen(name),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string get = "GET", scheme = "http", path = "/reset";
  const nghttp2_nv fields[] = {field(":method", get), field(":scheme", scheme), field(":authority", authority),
                               field(":path", path)};
  for (int i = 0; i < count; ++i) {
    const auto stream = nghttp2_submit_request(session, nullptr, fields, std::size(fields), nullptr, nullptr);
    collect();  // the HEADERS go out before the reset is submitted, which would otherwise drop them
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    collect();
  }
  nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
  collect();
  nghttp2_session_del(session);
  return out;
}

// Sends `bytes` to the front and reads until a PING acknowledgement comes (a frame of type 6 with the ACK flag).
Task<bool> sendAndAwaitPingAck(asio::any_io_executor executor, std::uint16_t port, std::string bytes) {
  asio::ip::tcp::socket socket(executor);
  auto [connectError] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, useTask);
  if (connectError) co_return false;
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(bytes), useTask);
  if (writeError) co_return false;
  std::string in;
  for (;;) {
    // Frames are walked from the start each time: the few the server sends here make that cheap.
    for (std::size_t at = 0; at + 9 <= in.size();) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[at + i]); };
      const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (byte(3) == 6 && (byte(4) & 1)) co_return true;
      at += 9 + length;
    }
    char piece[16 * 1024];
    auto [readError, count] = co_await socket.async_read_some(asio::buffer(piece), useTask);
    if (readError) co_return false;
    in.append(piece, count);
  }
}

TEST_P(ProxyHttp2Test, StreamsResetAsTheyArriveNeverDialTheLocalServer) {
  start([](ServerExchange& exchange) -> Task<> { co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  constexpr int kResets = 200;  // below libnghttp2's own limit on resets, which ends the connection
  ::testing::internal::CaptureStderr();
  const bool acknowledged = test::runTask(
      io, sendAndAwaitPingAck(io.get_executor(), front->port(), rapidResets(kResets, "127.0.0.1")));
  test::runTask(io, sleepFor(100ms));  // for any dial that did start
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(acknowledged);
  EXPECT_LE(local->connections(), kResets / 100);
  EXPECT_TRUE(local->requests().empty());
  // And the site is served as before.
  auto visit = get("/after");
  EXPECT_EQ(visit.status, 200) << visit.error;
  EXPECT_LE(local->connections(), kResets / 100 + 1);
}

// 100 MiB each way through an external HTTP/2 client, while this process's memory is sampled.
class ProxyHttp2BulkTest : public ProxyHttp2Test {
 protected:
  static constexpr std::uint64_t kLength = 100ull * 1024 * 1024;
  // A whole body held anywhere would show as 100 MiB; the buffers on the way hold about 1 MiB.
  static constexpr std::size_t kGrowthBound = 16u * 1024 * 1024;
  // Where the resident set can't show such bounds, the transfers are still checked but the growth
  // isn't.
  static constexpr bool kMemoryIsMeasurable = test::kResidentSetShowsBounds;

  // Runs `command` and gives its output, with the largest growth of the resident set meanwhile.
  std::pair<std::string, std::size_t> measure(const std::string& command) {
    // Taken before the command starts, so memory already in use doesn't count. The peak starts
    // from the same value, so the difference can't go below zero.
    const std::size_t baseline = residentBytes();
    std::size_t peak = baseline;
    bool done = false;
    bool sampling = true;
    // The sampler shares the loop with the proxy and takes its turn every 5ms or so, between the
    // pieces of the transfer.
    asio::co_spawn(io, [&]() -> Task<> {
      while (!done) {
        peak = std::max(peak, residentBytes());
        co_await sleepFor(5ms);
      }
      sampling = false;
    }, asio::detached);
    auto output = test::runTask(io, test::runCommand(command)).output;
    // The sampler sees this only when it next wakes, so `sampling` tells when it has really ended.
    done = true;
    // The sampler refers to this frame's locals: it must end before they go.
    while (sampling && io.run_one() > 0) {
    }
    return {output, peak - baseline};
  }
};

// The instantiation of the base fixture doesn't extend to derived ones, so this suite needs its
// own.
INSTANTIATE_TEST_SUITE_P(BothTransports, ProxyHttp2BulkTest,
                         ::testing::Values(ProxyTransportKind::curl, ProxyTransportKind::beast), transportName);

TEST_P(ProxyHttp2BulkTest, DownloadAndUploadWithBoundedMemory) {
  // One script serves both directions: a GET is answered with the large body, any other method is
  // read to the end and answered with the number of bytes that arrived.
  start([](ServerExchange& exchange) -> Task<> {
    if (exchange.request().method == "GET") {
      co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n");
      co_await exchange.sendPattern(kLength, 256 * 1024);
      co_return;
    }
    co_await exchange.readBody(0);
    const std::string count = std::to_string(exchange.request().bodyLength);
    // The answer is the count as text: 104857600 has 9 digits, so its Content-Length is 9.
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) + "\r\n\r\n" + count);
  });
  const std::string curl = "curl -s --http2-prior-knowledge ";
  const std::string bytes = std::to_string(kLength);

  // The body is thrown away and curl prints the status and the size instead, so the expected
  // output is "200 104857600".
  auto [downloaded, downloadGrowth] =
      measure(curl + "-o /dev/null -w '%{http_code} %{size_download}' " + front->url() + "/big");
  EXPECT_EQ(downloaded, "200 " + bytes);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(downloadGrowth, kGrowthBound) << downloadGrowth;
  }

  // Reading from a pipe, curl doesn't know the length in advance and can't announce one. Its
  // output is the server's count, which must equal what was piped in.
  auto [uploaded, uploadGrowth] =
      measure("head -c " + bytes + " /dev/zero | " + curl + "-T - " + front->url() + "/upload");
  EXPECT_EQ(uploaded, bytes);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(uploadGrowth, kGrowthBound) << uploadGrowth;
  }
  // Stops the test if a request is missing, since the next line reads the second one.
  ASSERT_EQ(local->requests().size(), 2u);
  // With no length known, the proxy must send the upload on in chunks; the alternative would be to
  // hold it all and count it first.
  EXPECT_EQ(local->requests()[1]->headers.get("Transfer-Encoding").value_or(""), "chunked");
}

}  // namespace
}  // namespace quill::site
