#include "site/reverse_proxy.hpp"
#include "site/target_url.hpp"

#include "support/descriptors.hpp"
#include "support/proxy_child_process.hpp"
#include "support/proxy_http_server.hpp"
#include "support/proxy_run.hpp"
#include "support/site_exchange.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace quill::site {
namespace {

using namespace std::chrono_literals;
using test::ProxyHttpServer;
using test::RecordingWriter;
using test::ServerExchange;
using test::TestRequest;

Task<> sleepFor(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(useTask);
}

std::string okAnswer(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

// The proxy in front of a scripted local server, with requests run through it in memory.
class ReverseProxyTest : public ::testing::Test {
 protected:
  void startServer(test::ServerScript script, std::string targetSuffix = "", ProxyLimits limits = {}) {
    server = std::make_unique<ProxyHttpServer>(io.get_executor(), std::move(script));
    proxy = reverseProxy(io.get_executor(), *parseTargetUrl(server->url() + targetSuffix), limits);
  }

  // Runs one request; gives what the visitor got, and the log written meanwhile in `log`.
  RecordingWriter run(TestRequest& request) {
    RecordingWriter writer(io.get_executor());
    ::testing::internal::CaptureStderr();
    test::serveOnce(io, *proxy, request, writer);
    log = ::testing::internal::GetCapturedStderr();
    return writer;
  }

  const test::ReceivedRequest& received(std::size_t index = 0) const { return *server->requests().at(index); }

  asio::io_context io;
  std::unique_ptr<ProxyHttpServer> server;
  http::HandlerPtr proxy;
  std::string log;
};

TEST_F(ReverseProxyTest, TheLocalServerSeesTheRewrittenRequestAndNothingCurlWouldAdd) {
  startServer([](ServerExchange& exchange) -> Task<> { co_await exchange.send(okAnswer("hi")); }, "/app?a=1");
  http::Headers headers;
  headers.add("x-forwarded-for", "6.6.6.6");
  headers.add("forwarded", "for=6.6.6.6");
  headers.add("accept-language", "en");
  TestRequest request(io.get_executor(), "GET", "/x?b=2", headers);
  request.contentLength = 0;
  auto writer = run(request);
  EXPECT_EQ(writer.status, 200);
  EXPECT_EQ(writer.body, "hi");
  EXPECT_TRUE(log.empty()) << log;

  const auto& sent = received();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/app/x?a=1&b=2");
  EXPECT_EQ(sent.version, "HTTP/1.1");
  const std::vector<std::string> names = {"Host", "Accept-Language", "X-Forwarded-For", "X-Forwarded-Host",
                                          "X-Forwarded-Proto"};
  EXPECT_EQ(sent.headerNames, names);
  EXPECT_EQ(sent.headers.get("Host").value_or(""), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(sent.headers.get("X-Forwarded-For").value_or(""), "192.0.2.7");
  EXPECT_EQ(sent.headers.get("X-Forwarded-Host").value_or(""), "example.qil");
  EXPECT_EQ(sent.headers.get("X-Forwarded-Proto").value_or(""), "https");
}

TEST_F(ReverseProxyTest, BodiesAndTheirLengthsGoOnAsDeclared) {
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.readBody();
    co_await exchange.send(okAnswer(std::to_string(exchange.request().bodyLength)));
  });
  struct Case {
    const char* method;
    std::string body;
    std::optional<std::uint64_t> length;
    const char* contentLength;  // "" for none
    const char* transferEncoding;
  };
  const Case cases[] = {
      {"POST", "hello", 5, "5", ""},
      {"POST", "", 0, "0", ""},
      {"PUT", "", 0, "0", ""},
      {"DELETE", "", 0, "", ""},
      {"GET", "", 0, "", ""},
      {"GET", "", std::nullopt, "", ""},          // no length and nothing came: no body
      {"POST", "streamed", std::nullopt, "", "chunked"},
      {"GET", "odd", std::nullopt, "", "chunked"},  // a GET that does carry bytes
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.body.size()));
    TestRequest request(io.get_executor(), c.method, "/", {}, c.body);
    request.contentLength = c.length;
    auto writer = run(request);
    EXPECT_EQ(writer.status, 200);
    EXPECT_EQ(writer.body, std::to_string(c.body.size()));
    const auto& sent = received(i);
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.headers.get("Content-Length").value_or(""), c.contentLength);
    EXPECT_EQ(sent.headers.get("Transfer-Encoding").value_or(""), c.transferEncoding);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_FALSE(sent.headers.has("Expect"));
    EXPECT_FALSE(sent.headers.has("Content-Type"));
  }
}

TEST_F(ReverseProxyTest, TheAnswerLosesItsHopByHopFieldsAndAnnouncesItsTrailers) {
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.send(
        "HTTP/1.1 201 Created\r\nConnection: X-Hop, keep-alive\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
        "Upgrade: h9\r\nProxy-Authenticate: Basic\r\nX-Kept: yes\r\nTrailer: x-sum, X-Count\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n3\r\ndef\r\n0\r\nX-Sum: 42\r\nX-Count: 2\r\n\r\n");
  });
  http::Headers headers;
  headers.add("te", "trailers");
  TestRequest request(io.get_executor(), "GET", "/", headers);
  request.contentLength = 0;
  auto writer = run(request);
  EXPECT_EQ(received().headers.get("Te").value_or(""), "trailers");
  EXPECT_EQ(writer.status, 201);
  EXPECT_EQ(writer.body, "abcdef");
  EXPECT_EQ(writer.sentHeaders.get("X-Kept").value_or(""), "yes");
  EXPECT_EQ(writer.sentHeaders.get("Trailer").value_or(""), "X-Sum, X-Count");
  for (const char* gone : {"Connection", "X-Hop", "Keep-Alive", "Upgrade", "Proxy-Authenticate", "Transfer-Encoding"}) {
    EXPECT_FALSE(writer.sentHeaders.has(gone)) << gone;
  }
  EXPECT_EQ(writer.trailers().get("X-Sum").value_or(""), "42");
  EXPECT_EQ(writer.trailers().get("X-Count").value_or(""), "2");
}

TEST_F(ReverseProxyTest, EarlyHintsGoOnFirstWithoutLeakingIntoTheFinalAnswer) {
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
    co_await exchange.send(okAnswer("page"));
  });
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  auto writer = run(request);
  EXPECT_EQ(writer.interim, std::vector<int>{103});
  EXPECT_EQ(writer.status, 200);
  EXPECT_FALSE(writer.sentHeaders.has("Link"));
  EXPECT_EQ(writer.body, "page");
}

TEST_F(ReverseProxyTest, TheBodyGoesOnInFlushedPiecesOfAtMost32KiB) {
  constexpr std::uint64_t kLength = 1'000'000;
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n");
    co_await exchange.sendPattern(kLength, 100'000);
  });
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  auto writer = run(request);
  ASSERT_EQ(writer.body.size(), kLength);
  EXPECT_TRUE(test::matchesPattern(0, asBytes(writer.body)));
  EXPECT_LE(writer.largestWrite, 32u * 1024);
  EXPECT_GT(writer.flushes, writer.writes);  // one for the headers, then one per piece
}

TEST_F(ReverseProxyTest, ThePoolKeepsTwoIdleConnectionsToTheServer) {
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await sleepFor(50ms);  // long enough for the requests of a burst to overlap
    co_await exchange.send(okAnswer("ok"));
  });
  // Runs `count` requests at once and waits for all of them.
  auto burst = [this](int count) {
    std::vector<std::unique_ptr<TestRequest>> requests;
    std::vector<std::unique_ptr<RecordingWriter>> writers;
    int done = 0;
    for (int i = 0; i < count; ++i) {
      requests.push_back(std::make_unique<TestRequest>(io.get_executor(), "GET", "/"));
      requests.back()->contentLength = 0;
      writers.push_back(std::make_unique<RecordingWriter>(io.get_executor()));
      asio::co_spawn(io, proxy->serve(*writers.back(), *requests.back()), [&done](std::exception_ptr) { ++done; });
    }
    if (io.stopped()) io.restart();
    while (done < count && io.run_one() > 0) {
    }
    for (auto& writer : writers) EXPECT_EQ(writer->body, "ok");
  };
  burst(6);
  EXPECT_EQ(server->connections(), 6);
  // Two of the six were kept: a burst of three reuses them and opens one more.
  burst(3);
  EXPECT_EQ(server->connections(), 7);
}

TEST_F(ReverseProxyTest, ALocalServerThatIsDownGets502AndTheLogLine) {
  startServer([](ServerExchange&) -> Task<> { co_return; });
  const std::string url = server->url();
  server->stop();
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  auto writer = run(request);
  EXPECT_EQ(writer.status, 502);
  EXPECT_EQ(writer.body, "The site's own server isn't answering right now.\n");
  EXPECT_EQ(writer.sentHeaders.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(writer.sentHeaders.get("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_TRUE(log.starts_with("the server at " + url + " didn't answer: ")) << log;
  EXPECT_NE(log.find("onnect"), std::string::npos) << log;
}

TEST_F(ReverseProxyTest, ATargetPathThatNeedsEscapesIsSentAndLoggedInItsNormalForm) {
  int requests = 0;
  startServer([&requests](ServerExchange& exchange) -> Task<> {
    if (++requests == 1) {
      co_await exchange.send(okAnswer("hi"));
    } else {
      exchange.close(true);
    }
  }, "/a b/{x}|y");
  const std::string url = server->url();
  TestRequest request(io.get_executor(), "GET", "/z");
  request.contentLength = 0;
  auto writer = run(request);
  EXPECT_EQ(writer.status, 200);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(received().target, "/a%20b/%7Bx%7D%7Cy/z");

  TestRequest unanswered(io.get_executor(), "GET", "/z");
  unanswered.contentLength = 0;
  writer = run(unanswered);
  EXPECT_EQ(writer.status, 502);
  EXPECT_TRUE(log.starts_with("the server at " + url + "/a%20b/%7Bx%7D%7Cy didn't answer: ")) << log;
}

TEST_F(ReverseProxyTest, OutOfDescriptorsAVisitGets502AndTheNextIsProxied) {
  if (!test::starvationTestable()) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  startServer([](ServerExchange& exchange) -> Task<> { co_await exchange.send(okAnswer("hi")); });
  TestRequest starved(io.get_executor(), "GET", "/");
  starved.contentLength = 0;
  RecordingWriter writer(io.get_executor());
  ::testing::internal::CaptureStderr();  // its file is opened while there are descriptors
  {
    test::NoFreeDescriptors none;
    test::serveOnce(io, *proxy, starved, writer);
  }
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(writer.status, 502);
  EXPECT_TRUE(log.starts_with("the server at " + server->url() + " didn't answer: ")) << log;
  EXPECT_TRUE(server->requests().empty());

  TestRequest next(io.get_executor(), "GET", "/");
  next.contentLength = 0;
  auto answered = run(next);
  EXPECT_EQ(answered.status, 200) << log;
  EXPECT_EQ(answered.body, "hi");
}

TEST_F(ReverseProxyTest, SlowHeadersHitTheHeaderLimit) {
  ProxyLimits limits;
  limits.responseHeaders = 100ms;
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.readBody();
    co_await sleepFor(10min);
  }, "", limits);
  TestRequest request(io.get_executor(), "POST", "/", {}, "payload");
  const auto start = std::chrono::steady_clock::now();
  auto writer = run(request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(writer.status, 502);
  EXPECT_NE(log.find("didn't answer: timeout awaiting response headers"), std::string::npos) << log;
  EXPECT_EQ(received().body, "payload");
}

TEST_F(ReverseProxyTest, AnAnswerThatBreaksOffIsAbortedWithALogLine) {
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this much");
    exchange.close(true);
  });
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  auto writer = run(request);
  EXPECT_TRUE(writer.abandoned);  // no visit line for it
  EXPECT_EQ(writer.status, 200);
  EXPECT_NE(log.find("the server at " + server->url() + " broke off its answer: "), std::string::npos) << log;
}

TEST_F(ReverseProxyTest, AVisitorWhoStopsTakingTheBodyAbortsItQuietly) {
  bool serverNoticed = false;
  startServer([&](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    serverNoticed = !co_await exchange.sendPattern(100'000'000);
  });
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  RecordingWriter writer(io.get_executor());
  writer.failAfter = 200'000;
  ::testing::internal::CaptureStderr();
  test::serveOnce(io, *proxy, request, writer);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(writer.abandoned);
  EXPECT_TRUE(log.empty()) << log;
  test::runTask(io, sleepFor(50ms));
  EXPECT_TRUE(serverNoticed);
}

TEST_F(ReverseProxyTest, TheVisitorGoingAwayBeforeTheAnswerIsAProxyError) {
  startServer([](ServerExchange&) -> Task<> { co_await sleepFor(10min); });
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  asio::steady_timer reset(io, 50ms);
  reset.async_wait([&](boost::system::error_code) { request.cancellation()->cancel(); });
  auto writer = run(request);
  EXPECT_EQ(writer.status, 502);
  EXPECT_NE(log.find("didn't answer: the visitor went away"), std::string::npos) << log;
}

TEST_F(ReverseProxyTest, ThePasswordInTheTargetIsNeitherSentNorLogged) {
  startServer([](ServerExchange& exchange) -> Task<> { exchange.close(true); co_return; });
  proxy = reverseProxy(io.get_executor(),
                       *parseTargetUrl("http://user:secret@127.0.0.1:" + std::to_string(server->port())));
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  auto writer = run(request);
  EXPECT_EQ(writer.status, 502);
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_NE(log.find("http://user:xxxxx@127.0.0.1:"), std::string::npos) << log;
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_FALSE(received().headers.has("Authorization"));
}

TEST_F(ReverseProxyTest, AnHttpsTargetsCertificateIsVerified) {
  test::TempFolder folder;
  const auto key = folder.path() / "key.pem";
  const auto certificate = folder.path() / "certificate.pem";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=localhost -keyout " + key.string() + " -out " + certificate.string() +
                           " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const auto port = test::freePort();
  test::ChildProcess server({"nghttpd", "--address=127.0.0.1", "-d", folder.path().string(), std::to_string(port),
                             key.string(), certificate.string()});
  ASSERT_TRUE(test::waitForPort(port));
  proxy = reverseProxy(io.get_executor(), *parseTargetUrl("https://127.0.0.1:" + std::to_string(port)));
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  auto writer = run(request);
  EXPECT_EQ(writer.status, 502);
  EXPECT_NE(log.find("didn't answer: SSL certificate problem: self-signed certificate"), std::string::npos) << log;
}

}  // namespace
}  // namespace quill::site
