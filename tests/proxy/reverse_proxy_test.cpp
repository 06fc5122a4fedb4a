#include "site/proxy/reverse_proxy.hpp"
#include "site/proxy/target_url.hpp"
#include "site/proxy/transport.hpp"

#include "support/descriptors.hpp"
#include "support/environment.hpp"
#include "support/proxy_child_process.hpp"
#include "support/proxy_http_server.hpp"
#include "support/proxy_run.hpp"
#include "support/site_exchange.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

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

// The proxy in front of a scripted local server, with requests run through it in memory, over the transport
// `kind`.
class ProxyFixture : public ::testing::Test {
 protected:
  explicit ProxyFixture(ProxyTransportKind transport) : kind(transport) {}

  void startServer(test::ServerScript script, std::string targetSuffix = "", ProxyLimits limits = {}) {
    server = std::make_unique<ProxyHttpServer>(io.get_executor(), std::move(script));
    proxy = reverseProxy(io.get_executor(), *parseTargetUrl(server->url() + targetSuffix), limits, kind);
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

  // A bodiless GET of `target` run through the proxy.
  RecordingWriter get(const std::string& target = "/") {
    TestRequest request(io.get_executor(), "GET", target);
    request.contentLength = 0;
    return run(request);
  }

  ProxyTransportKind kind;
  asio::io_context io;
  std::unique_ptr<ProxyHttpServer> server;
  http::HandlerPtr proxy;
  std::string log;
};

// Every case of the proxy's behaviour, over each transport.
class ReverseProxyTest : public ProxyFixture, public ::testing::WithParamInterface<ProxyTransportKind> {
 protected:
  ReverseProxyTest() : ProxyFixture(GetParam()) {}
};

std::string transportName(const ::testing::TestParamInfo<ProxyTransportKind>& info) {
  return info.param == ProxyTransportKind::curl ? "Curl" : "Beast";
}

INSTANTIATE_TEST_SUITE_P(BothTransports, ReverseProxyTest,
                         ::testing::Values(ProxyTransportKind::curl, ProxyTransportKind::beast), transportName);

// What only the Beast client does.
class BeastProxyTest : public ProxyFixture {
 protected:
  BeastProxyTest() : ProxyFixture(ProxyTransportKind::beast) {}
};

TEST_P(ReverseProxyTest, TheLocalServerSeesTheRewrittenRequestAndNothingCurlWouldAdd) {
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

TEST_P(ReverseProxyTest, BodiesAndTheirLengthsGoOnAsDeclared) {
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

TEST_P(ReverseProxyTest, TheAnswerLosesItsHopByHopFieldsAndAnnouncesItsTrailers) {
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

TEST_P(ReverseProxyTest, TrailersAreAnnouncedOnlyWithAnAnswerThatCanCarryThem) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    std::string_view announced;  // empty for no Trailer field
  };
  const Case cases[] = {
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "X-Sum"},
      {"with a length", "GET", okAnswer("ok", "Trailer: X-Sum\r\n"), ""},
      {"no body", "GET", "HTTP/1.1 204 No Content\r\nTrailer: X-Sum\r\n\r\n", ""},
      {"to a HEAD", "HEAD", "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startServer([&c](ServerExchange& exchange) -> Task<> { co_await exchange.send(c.answer); });
    TestRequest request(io.get_executor(), c.method, "/");
    request.contentLength = 0;
    auto writer = run(request);
    EXPECT_EQ(writer.status, std::string_view(c.name) == "no body" ? 204 : 200) << log;
    EXPECT_EQ(writer.sentHeaders.get("Trailer").value_or(""), c.announced);
  }
}

TEST_P(ReverseProxyTest, EarlyHintsGoOnFirstWithoutLeakingIntoTheFinalAnswer) {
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

TEST_P(ReverseProxyTest, TheBodyGoesOnInFlushedPiecesOfAtMost32KiB) {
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

TEST_P(ReverseProxyTest, ThePoolKeepsTwoIdleConnectionsToTheServer) {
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

TEST_P(ReverseProxyTest, ALocalServerThatIsDownGets502AndTheLogLine) {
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

TEST_P(ReverseProxyTest, ATargetPathThatNeedsEscapesIsSentAndLoggedInItsNormalForm) {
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

TEST_P(ReverseProxyTest, OutOfDescriptorsAVisitGets502AndTheNextIsProxied) {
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

TEST_P(ReverseProxyTest, SlowHeadersHitTheHeaderLimit) {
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

TEST_P(ReverseProxyTest, AnAnswerThatBreaksOffIsAbortedWithALogLine) {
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

TEST_P(ReverseProxyTest, AVisitorWhoStopsTakingTheBodyAbortsItQuietly) {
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

TEST_P(ReverseProxyTest, TheVisitorGoingAwayBeforeTheAnswerIsAProxyError) {
  startServer([](ServerExchange&) -> Task<> { co_await sleepFor(10min); });
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  asio::steady_timer reset(io, 50ms);
  reset.async_wait([&](boost::system::error_code) { request.cancellation()->cancel(); });
  auto writer = run(request);
  EXPECT_EQ(writer.status, 502);
  EXPECT_NE(log.find("didn't answer: the visitor went away"), std::string::npos) << log;
}

TEST_P(ReverseProxyTest, ThePasswordInTheTargetIsNeitherSentNorLogged) {
  startServer([](ServerExchange& exchange) -> Task<> { exchange.close(true); co_return; });
  proxy = reverseProxy(io.get_executor(),
                       *parseTargetUrl("http://user:secret@127.0.0.1:" + std::to_string(server->port())), {}, kind);
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  auto writer = run(request);
  EXPECT_EQ(writer.status, 502);
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_NE(log.find("http://user:xxxxx@127.0.0.1:"), std::string::npos) << log;
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_FALSE(received().headers.has("Authorization"));
}

// https:// targets always go through curl.
class HttpsProxyTest : public ProxyFixture {
 protected:
  HttpsProxyTest() : ProxyFixture(ProxyTransportKind::curl) {}
};

TEST_F(HttpsProxyTest, AnHttpsTargetsCertificateIsVerified) {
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


// nginx resolves dot segments after decoding, an escaped slash included: what reaches it must already be
// below the target's path.
TEST_P(ReverseProxyTest, AVisitorCannotClimbAboveTheTargetsPathOfARealServer) {
  test::TempFolder folder;
  folder.write("site/app/index.html", "published\n");
  folder.write("site/admin/index.html", "never published\n");
  const auto port = test::freePort();
  const auto prefix = folder.path().string();
  folder.write("nginx.conf",
               "daemon off; master_process off; pid " + prefix + "/nginx.pid; error_log " + prefix +
                   "/error.log;\nevents {}\nhttp { access_log off; client_body_temp_path " + prefix +
                   "/body; proxy_temp_path " + prefix + "/proxy; fastcgi_temp_path " + prefix +
                   "/fastcgi; uwsgi_temp_path " + prefix + "/uwsgi; scgi_temp_path " + prefix +
                   "/scgi;\n  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + prefix + "/site; } }\n");
  test::ChildProcess nginx({"nginx", "-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"});
  ASSERT_TRUE(test::waitForPort(port));
  proxy = reverseProxy(io.get_executor(), *parseTargetUrl("http://127.0.0.1:" + std::to_string(port) + "/app/"), {},
                       kind);
  for (const char* path : {"/", "/../admin/", "/%2e%2e/admin/", "/.%2E/admin/", "/..%2fadmin/", "/x/../../admin/"}) {
    SCOPED_TRACE(path);
    auto writer = get(path);
    EXPECT_NE(writer.body, "never published\n");
    EXPECT_EQ(writer.status, std::string_view(path) == "/" ? 200 : 404) << log;
  }
}

TEST_P(ReverseProxyTest, AKeptConnectionTheServerHasClosedIsNotUsedAgain) {
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.readBody();
    // Answered as if the connection stayed open, then closed.
    co_await exchange.send(okAnswer(std::to_string(exchange.request().bodyLength)));
    exchange.close();
  });
  struct Case {
    const char* method;
    std::string body;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {{"GET", "", 0}, {"POST", "sized", 5}, {"POST", "streamed", std::nullopt}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    test::runTask(io, sleepFor(20ms));  // the server's close arrives before the next request
    TestRequest request(io.get_executor(), c.method, "/", {}, c.body);
    request.contentLength = c.length;
    auto writer = run(request);
    EXPECT_EQ(writer.status, 200) << log;
    EXPECT_EQ(writer.body, std::to_string(c.body.size()));
    EXPECT_EQ(server->connections(), static_cast<int>(i + 1));
  }
  EXPECT_EQ(server->requests().size(), std::size(cases));
}

TEST_P(ReverseProxyTest, ARequestMeetingAKeptConnectionsCloseGoesAgainOnlyIfNoneOfItsBodyWent) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    http::Headers headers;
    bool readsBodyBeforeClosing;  // the server takes the request's body, then closes without answering
    bool retried;
  };
  http::Headers expect;
  expect.add("expect", "100-continue");
  const Case cases[] = {
      {"bodiless", "GET", "", {}, false, true},
      {"body sent", "POST", "payload", {}, true, false},
      {"body waiting for the go-ahead", "POST", "payload", expect, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startServer([&c](ServerExchange& exchange) -> Task<> {
      if (exchange.request().onConnection == 2) {
        // Closed just as the request arrived, as a server's idle limit can strike.
        if (c.readsBodyBeforeClosing) co_await exchange.readBody();
        exchange.close(true);
        co_return;
      }
      if (exchange.request().headers.has("Expect")) co_await exchange.send("HTTP/1.1 100 Continue\r\n\r\n");
      co_await exchange.readBody();
      co_await exchange.send(okAnswer(exchange.request().body));
    });
    auto first = get();
    ASSERT_EQ(first.status, 200) << log;

    TestRequest request(io.get_executor(), c.method, "/", c.headers, c.body);
    if (c.body.empty()) request.contentLength = 0;
    auto writer = run(request);
    if (c.retried) {
      EXPECT_EQ(writer.status, 200) << log;
      EXPECT_EQ(writer.body, c.body);
      ASSERT_EQ(server->requests().size(), 3u);
      EXPECT_EQ(received(2).connection, 2);  // a new connection, not the other kept one
      EXPECT_TRUE(log.empty()) << log;
    } else {
      EXPECT_EQ(writer.status, 502);
      EXPECT_EQ(server->requests().size(), 2u);
      EXPECT_NE(log.find("didn't answer: "), std::string::npos) << log;
    }
  }
}

TEST_P(ReverseProxyTest, AConnectionIsKeptOnlyWhenItsAnswerSaysItMayBe) {
  struct Case {
    const char* answer;
    const char* body;
    bool kept;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept", "kept", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nkept\r\n0\r\n\r\n", "kept", true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\nclosed", "closed", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nclosed", "closed", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nkept", "kept", true},
      // Without a length the answer runs to the end of its connection.
      {"HTTP/1.1 200 OK\r\n\r\nto the end", "to the end", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    startServer([&c](ServerExchange& exchange) -> Task<> {
      if (exchange.request().target == "/next") {
        co_await exchange.send(okAnswer("next"));
        co_return;
      }
      co_await exchange.send(c.answer);
      const std::string_view answer = c.answer;
      if (answer.find("Length") == std::string_view::npos && answer.find("chunked") == std::string_view::npos) {
        exchange.close();
      }
    });
    auto writer = get("/first");
    EXPECT_EQ(writer.status, 200) << log;
    EXPECT_EQ(writer.body, c.body);
    EXPECT_FALSE(writer.aborted);
    auto next = get("/next");
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(server->connections(), c.kept ? 1 : 2);
  }
}

TEST_P(ReverseProxyTest, AnAnswerWithoutLengthIsReadToTheEndOfItsConnection) {
  constexpr std::uint64_t kLength = 700'000;
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    co_await exchange.sendPattern(kLength, 10'000);
    exchange.close();
  });
  auto writer = get();
  EXPECT_EQ(writer.status, 200);
  ASSERT_EQ(writer.body.size(), kLength) << log;
  EXPECT_TRUE(test::matchesPattern(0, asBytes(writer.body)));
  EXPECT_FALSE(writer.aborted);
  EXPECT_TRUE(log.empty()) << log;
}

TEST_P(ReverseProxyTest, ChunkedBodiesGoBothWaysWhole) {
  constexpr std::size_t kLength = 1'000'003;
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.readBody(kLength);
    const auto& body = exchange.request().body;
    const bool intact = body.size() == kLength && test::matchesPattern(0, asBytes(body));
    co_await exchange.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Upload-Intact: " +
                           std::string(intact ? "yes" : "no") + "\r\n\r\n");
    // Chunks of many sizes, one with an extension, each written apart.
    std::uint64_t offset = 0;
    for (std::size_t size = 1; offset < kLength; size = size * 3 + 7) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, kLength - offset));
      std::ostringstream header;
      header << std::hex << step << (size == 1 ? ";name=value" : "") << "\r\n";
      const std::string pattern = test::patternText(step + 26).substr(offset % 26, step);
      co_await exchange.send(header.str() + pattern + "\r\n");
      offset += step;
    }
    co_await exchange.send("0\r\n\r\n");
  });
  TestRequest request(io.get_executor(), "POST", "/", {}, test::patternText(kLength));
  request.contentLength.reset();
  auto writer = run(request);
  EXPECT_EQ(writer.status, 200) << log;
  EXPECT_EQ(received().headers.get("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_EQ(writer.sentHeaders.get("X-Upload-Intact").value_or(""), "yes");
  ASSERT_EQ(writer.body.size(), kLength);
  EXPECT_TRUE(test::matchesPattern(0, asBytes(writer.body)));
}

TEST_P(ReverseProxyTest, AnAnswerArrivingAByteAtATimeComesOutWhole) {
  const std::string answer =
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-Sum\r\n\r\n5;e=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n";
  startServer([&answer](ServerExchange& exchange) -> Task<> {
    for (char c : answer) {
      if (!co_await exchange.send(std::string_view(&c, 1))) co_return;
      co_await sleepFor(1ms);
    }
  });
  auto writer = get();
  EXPECT_EQ(writer.interim, std::vector<int>{103});
  EXPECT_EQ(writer.status, 200) << log;
  EXPECT_EQ(writer.body, "hello world");
  EXPECT_EQ(writer.trailers().get("X-Sum").value_or(""), "11");
  EXPECT_EQ(writer.sentHeaders.get("Trailer").value_or(""), "X-Sum");
  EXPECT_EQ(get().body, "hello world");  // and the connection is reused
  EXPECT_EQ(server->connections(), 1);
}

TEST_P(ReverseProxyTest, InformationalAnswersGoOnInOrder) {
  startServer([](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 102 Processing\r\n\r\n");
    co_await sleepFor(10ms);
    co_await exchange.send("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                           "Link: </b.js>\r\n\r\n");
    co_await exchange.send(okAnswer("done"));
  });
  auto writer = get();
  EXPECT_EQ(writer.interim, (std::vector<int>{102, 103, 103}));
  EXPECT_EQ(writer.status, 200);
  EXPECT_EQ(writer.body, "done");
}

TEST_P(ReverseProxyTest, ABodyThatExpectsAGoAheadWaitsForItOrForTheLimit) {
  struct Case {
    const char* name;
    bool serverSaysContinue;
    bool serverRefuses;  // answers 403 at once and never reads the body
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"go-ahead", true, false, 10'000ms},
      {"no go-ahead: the body goes after the limit", false, false, 200ms},
      {"refused before the body", false, true, 10'000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::duration waited{};
    ProxyLimits limits;
    limits.expectContinue = c.limit;
    startServer([&](ServerExchange& exchange) -> Task<> {
      if (exchange.request().target == "/next") {
        co_await exchange.send(okAnswer("next"));
        co_return;
      }
      if (c.serverRefuses) {
        co_await exchange.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno");
        co_return;
      }
      if (c.serverSaysContinue) co_await exchange.send("HTTP/1.1 100 Continue\r\n\r\n");
      co_await exchange.readBody();
      waited = std::chrono::steady_clock::now() - exchange.request().arrived;
      co_await exchange.send(okAnswer(exchange.request().body));
    }, "", limits);
    http::Headers headers;
    headers.add("expect", "100-continue");
    TestRequest request(io.get_executor(), "PUT", "/", headers, "hello");
    auto writer = run(request);
    EXPECT_EQ(received().headers.get("Expect").value_or(""), "100-continue");
    if (c.serverRefuses) {
      EXPECT_EQ(writer.status, 403) << log;
      EXPECT_EQ(writer.body, "no");
      EXPECT_EQ(received().bodyLength, 0u);
      // The unsent body leaves the connection unusable.
      EXPECT_EQ(get("/next").body, "next");
      EXPECT_EQ(server->connections(), 2);
      continue;
    }
    EXPECT_EQ(writer.status, 200) << log;
    EXPECT_EQ(writer.body, "hello");
    EXPECT_EQ(writer.interim, c.serverSaysContinue ? std::vector<int>{100} : std::vector<int>{});
    if (c.serverSaysContinue) {
      EXPECT_LT(waited, 5s);
    } else {
      EXPECT_GE(waited, c.limit - 50ms);
    }
  }
}

TEST_P(ReverseProxyTest, AnAnswerIsReadFromTheServerOnlyAsTheVisitorTakesIt) {
  constexpr std::uint64_t kLength = 48ull * 1024 * 1024;
  std::uint64_t sent = 0;
  startServer([&](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n");
    const std::string pattern = test::patternText(64 * 26 * 26);  // whole turns of the pattern
    while (sent < kLength) {
      if (!co_await exchange.send(pattern)) co_return;
      sent += pattern.size();
    }
  });
  TestRequest request(io.get_executor(), "GET", "/");
  request.contentLength = 0;
  RecordingWriter writer(io.get_executor());
  std::uint64_t sentDuringPause = 0;
  std::size_t takenBeforePause = 0;
  bool paused = false;
  writer.pace = [&]() -> Task<> {
    if (paused || writer.body.size() < 1024 * 1024) co_return;
    paused = true;
    takenBeforePause = writer.body.size();
    co_await sleepFor(300ms);
    sentDuringPause = sent;
  };
  test::serveOnce(io, *proxy, request, writer);
  ASSERT_EQ(writer.body.size(), kLength);
  EXPECT_TRUE(test::matchesPattern(0, asBytes(writer.body)));
  // Only the socket buffers and the transport's bounded buffer are ahead of the slow visitor.
  EXPECT_LT(sentDuringPause - takenBeforePause, 16u * 1024 * 1024);
}

TEST_P(ReverseProxyTest, ARequestBodyIsTakenFromTheVisitorOnlyAsTheServerReadsIt) {
  constexpr std::size_t kLength = 32 * 1024 * 1024;
  std::size_t takenBeforeServerRead = 0;
  TestRequest request(io.get_executor(), "POST", "/", {}, std::string(kLength, 'u'));
  startServer([&](ServerExchange& exchange) -> Task<> {
    co_await sleepFor(300ms);
    takenBeforeServerRead = request.bodyTaken();
    co_await exchange.readBody(0);
    co_await exchange.send(okAnswer(std::to_string(exchange.request().bodyLength)));
  });
  auto writer = run(request);
  EXPECT_EQ(writer.body, std::to_string(kLength)) << log;
  EXPECT_LT(takenBeforeServerRead, 16u * 1024 * 1024);
}

TEST_P(ReverseProxyTest, AnEarlyAnswerLetsTheBodyGoOnAndEndsWithIt) {
  constexpr std::size_t kLength = 4 * 1024 * 1024;
  bool bodyRead = false;
  startServer([&bodyRead](ServerExchange& exchange) -> Task<> {
    if (exchange.request().method == "GET") {
      co_await exchange.send(okAnswer("next"));
      co_return;
    }
    co_await exchange.send(okAnswer("early"));
    bodyRead = co_await exchange.readBody(0);
  });
  TestRequest request(io.get_executor(), "PUT", "/", {}, std::string(kLength, 'b'));
  auto writer = run(request);
  EXPECT_EQ(writer.status, 200) << log;
  EXPECT_EQ(writer.body, "early");
  EXPECT_EQ(request.bodyTaken(), kLength);  // the answer ended with the body, not before it
  test::runTask(io, [&]() -> Task<> {
    for (int wait = 0; wait < 2000 && !bodyRead; ++wait) co_await sleepFor(5ms);
  }());
  EXPECT_EQ(received().bodyLength, kLength);
  // Both ends finished cleanly, so the connection serves the next request.
  EXPECT_EQ(get().body, "next");
  EXPECT_EQ(server->connections(), 1);
}

TEST_P(ReverseProxyTest, AnEarlyErrorAnswerStopsTheBodyAndTheConnection) {
  constexpr std::size_t kLength = 64 * 1024 * 1024;
  startServer([](ServerExchange& exchange) -> Task<> {
    if (exchange.request().method == "GET") {
      co_await exchange.send(okAnswer("next"));
      co_return;
    }
    co_await exchange.send("HTTP/1.1 413 Content Too Large\r\nContent-Length: 8\r\n\r\ntoo much");
  });
  TestRequest request(io.get_executor(), "POST", "/", {}, std::string(kLength, 'b'));
  auto writer = run(request);
  EXPECT_EQ(writer.status, 413) << log;
  EXPECT_EQ(writer.body, "too much");
  EXPECT_LT(request.bodyTaken(), kLength / 2);
  EXPECT_EQ(get().body, "next");
  EXPECT_EQ(server->connections(), 2);
}

TEST_P(ReverseProxyTest, APortBeyondTheLastGets502) {
  proxy = reverseProxy(io.get_executor(), *parseTargetUrl("http://127.0.0.1:99999"), {}, kind);
  auto writer = get();
  EXPECT_EQ(writer.status, 502);
  EXPECT_TRUE(log.starts_with("the server at http://127.0.0.1:99999 didn't answer: ")) << log;
}

TEST_P(ReverseProxyTest, AConnectionThatCannotBeMadeInTimeGets502) {
  // A listener whose backlog is full: the system drops further connection attempts, so they hang.
  asio::ip::tcp::acceptor full(io, {asio::ip::address_v4::loopback(), 0}, true);
  full.listen(0);
  asio::ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  ProxyLimits limits;
  limits.connect = 200ms;
  proxy = reverseProxy(io.get_executor(),
                       *parseTargetUrl("http://127.0.0.1:" + std::to_string(full.local_endpoint().port())), limits, kind);
  const auto start = std::chrono::steady_clock::now();
  auto writer = get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);  // the limit struck, not a refusal
  EXPECT_LT(took, 5s);
  EXPECT_EQ(writer.status, 502);
  EXPECT_NE(log.find("didn't answer: "), std::string::npos) << log;
}

TEST_F(BeastProxyTest, AnIdleConnectionClosesAfterTheLimitAndTheNextRequestOpensAnother) {
  ProxyLimits limits;
  limits.idleConnection = 200ms;
  startServer([](ServerExchange& exchange) -> Task<> { co_await exchange.send(okAnswer("ok")); }, "", limits);
  EXPECT_EQ(get().body, "ok");
  test::runTask(io, sleepFor(100ms));
  EXPECT_EQ(server->closedByClient(), 0);
  EXPECT_EQ(get().body, "ok");  // reused within the limit, which starts again
  EXPECT_EQ(server->connections(), 1);
  test::runTask(io, sleepFor(400ms));
  EXPECT_EQ(server->closedByClient(), 1);
  EXPECT_EQ(get().body, "ok");
  EXPECT_EQ(server->connections(), 2);
}

// A local server whose listener keeps no more than one connection waiting to be taken: with the filler waiting
// there, the system drops further connection attempts, so a dial hangs until the filler is taken and the
// dialler sends its SYN again, about a second later. Connections are taken only when the test says so; each
// request is answered with its target at once, or, for the target held, once released.
class NarrowServer {
 public:
  explicit NarrowServer(asio::io_context& io)
      : io_(io), acceptor_(io, {asio::ip::address_v4::loopback(), 0}, true), filler_(io), gate_(io) {
    acceptor_.listen(0);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void fill() { filler_.connect(acceptor_.local_endpoint()); }
  void hold(std::string target) { held_ = std::move(target); }
  void release() { gate_.cancel(); }

  // Takes the next connection waiting and serves it; `serve` false drops it (the filler).
  Task<> take(bool serve = true) {
    auto [error, socket] = co_await acceptor_.async_accept(useTask);
    if (error || !serve) co_return;
    asio::co_spawn(io_, serveConnection(std::move(socket), ++connections), asio::detached);
  }

  struct Seen {
    int connection;
    std::string target;
  };
  std::vector<Seen> seen;
  int connections = 0;  // taken and served

 private:
  Task<> serveConnection(asio::ip::tcp::socket socket, int number) {
    std::string in;
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        char piece[4096];
        auto [error, count] = co_await socket.async_read_some(asio::buffer(piece), useTask);
        if (error) co_return;
        in.append(piece, count);
        continue;
      }
      const auto first = in.find(' ') + 1;
      std::string target = in.substr(first, in.find(' ', first) - first);
      in.erase(0, end + 4);
      seen.push_back({number, target});
      if (target == held_) {
        gate_.expires_at(asio::steady_timer::time_point::max());
        co_await gate_.async_wait(useTask);
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target;
      auto [error, written] = co_await asio::async_write(socket, asio::buffer(answer), useTask);
      if (error) co_return;
    }
  }

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket filler_;
  asio::steady_timer gate_;
  std::string held_;
};

// A request through `proxy` while the test goes on; `done` once its handler has returned.
struct Pending {
  Pending(asio::io_context& io, http::Handler& proxy, const std::string& target)
      : request(io.get_executor(), "GET", target), writer(io.get_executor()) {
    request.contentLength = 0;
    asio::co_spawn(io, proxy.serve(writer, request), [this](std::exception_ptr) { done = true; });
  }
  TestRequest request;
  RecordingWriter writer;
  bool done = false;
};

// Runs `io` until `until` holds or `most` has passed; whether it holds.
bool runUntil(asio::io_context& io, const std::function<bool()>& until, std::chrono::milliseconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  if (io.stopped()) io.restart();
  while (!until() && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
  return until();
}

TEST_F(BeastProxyTest, ARequestFindingNoKeptConnectionTakesOneFreedBeforeItsOwnDialWhichJoinsThePool) {
  NarrowServer local(io);
  proxy = reverseProxy(io.get_executor(), *parseTargetUrl(local.url()), {}, kind);
  local.hold("/a");
  Pending a(io, *proxy, "/a");
  test::runTask(io, local.take());
  ASSERT_TRUE(runUntil(io, [&] { return !local.seen.empty(); }, 2000ms));
  local.fill();
  Pending b(io, *proxy, "/b");  // its dial hangs
  runUntil(io, [] { return false; }, 100ms);
  local.release();
  EXPECT_TRUE(runUntil(io, [&] { return a.done && b.done; }, 700ms));  // well before the dial's SYN goes again
  EXPECT_EQ(b.writer.body, "/b");
  ASSERT_EQ(local.seen.size(), 2u);
  EXPECT_EQ(local.seen[1].connection, 1);  // the connection /a freed

  // Once the listener has room, the dial /b started connects, and its connection is kept for the next request.
  test::runTask(io, local.take(false));
  test::runTask(io, local.take());
  Pending c(io, *proxy, "/c");
  Pending d(io, *proxy, "/d");
  EXPECT_TRUE(runUntil(io, [&] { return c.done && d.done; }, 2000ms));
  EXPECT_EQ(c.writer.body + d.writer.body, "/c/d");
  EXPECT_EQ(local.connections, 2);
  ASSERT_EQ(local.seen.size(), 4u);
  EXPECT_NE(local.seen[2].connection, local.seen[3].connection);
}

TEST_F(BeastProxyTest, ARequestFindingNoKeptConnectionWaitsBrieflyForOneFreedBeforeDialling) {
  ProxyLimits limits;
  limits.dialDelayTurns = 1'000'000;  // so that only the time bounds the wait, and the test can see it
  limits.dialDelay = 300ms;
  startServer([](ServerExchange& exchange) -> Task<> {
    if (exchange.request().target == "/slow") co_await sleepFor(50ms);
    co_await exchange.send(okAnswer("ok"));
  }, "", limits);
  EXPECT_EQ(get("/warm").body, "ok");  // nothing to free one: it dials once the wait is over, and it is kept
  Pending slow(io, *proxy, "/slow");
  Pending waiting(io, *proxy, "/next");
  EXPECT_TRUE(runUntil(io, [&] { return slow.done && waiting.done; }, 1500ms));
  EXPECT_EQ(waiting.writer.body, "ok");
  EXPECT_EQ(server->connections(), 1);  // the one /slow freed, not a dial of its own
}

TEST_F(BeastProxyTest, AVisitorLeavingDuringTheDialGetsItsAnswerAtOnceAndTheConnectionServesTheNext) {
  NarrowServer local(io);
  proxy = reverseProxy(io.get_executor(), *parseTargetUrl(local.url()), {}, kind);
  local.fill();
  ::testing::internal::CaptureStderr();
  Pending gone(io, *proxy, "/gone");
  runUntil(io, [] { return false; }, 50ms);
  gone.request.cancellation()->cancel();
  const bool answered = runUntil(io, [&] { return gone.done; }, 300ms);  // not held until the dial ends
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answered);
  EXPECT_EQ(gone.writer.status, 502);
  EXPECT_NE(log.find("didn't answer: the visitor went away"), std::string::npos) << log;

  test::runTask(io, local.take(false));
  test::runTask(io, local.take());  // the abandoned dial connects once the listener has room
  Pending next(io, *proxy, "/next");
  EXPECT_TRUE(runUntil(io, [&] { return next.done; }, 2000ms));
  EXPECT_EQ(next.writer.body, "/next");
  EXPECT_EQ(local.connections, 1);
  ASSERT_EQ(local.seen.size(), 1u);
  EXPECT_EQ(local.seen[0].target, "/next");
}

TEST(ProxyTransportChoice, HttpTargetsReachedDirectlyGoThroughBeast) {
  struct Case {
    const char* target;
    const char* httpProxy;
    const char* noProxy;
    std::optional<ProxyTransportKind> asked;
    ProxyTransportKind chosen;
  };
  const auto curl = ProxyTransportKind::curl;
  const auto beast = ProxyTransportKind::beast;
  const Case cases[] = {
      {"http://127.0.0.1:8080", "", "", std::nullopt, beast},
      {"http://127.0.0.1:8080", "http://proxy.example:3128", "", std::nullopt, beast},  // loopback: never proxied
      {"http://localhost:8080", "http://proxy.example:3128", "", std::nullopt, beast},
      {"http://app.example:8080", "http://proxy.example:3128", "", std::nullopt, curl},
      {"http://app.example:8080", "http://proxy.example:3128", "example", std::nullopt, beast},
      {"http://app.example:8080", "", "", std::nullopt, beast},
      {"https://127.0.0.1:8443", "", "", std::nullopt, curl},
      {"http://127.0.0.1:8080", "", "", curl, curl},
      {"https://127.0.0.1:8443", "", "", beast, curl},  // Beast speaks no TLS here
      {"http://app.example:8080", "http://proxy.example:3128", "", beast, curl},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.httpProxy + " " + c.noProxy);
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      test::setVariable(name, std::nullopt);
    }
    if (*c.httpProxy) test::setVariable("HTTP_PROXY", c.httpProxy);
    if (*c.noProxy) test::setVariable("NO_PROXY", c.noProxy);
    EXPECT_EQ(makeProxyTransport(io.get_executor(), *parseTargetUrl(c.target), {}, c.asked)->kind(), c.chosen);
  }
  for (const char* name : {"HTTP_PROXY", "NO_PROXY"}) test::setVariable(name, std::nullopt);
}

}  // namespace
}  // namespace quill::site
