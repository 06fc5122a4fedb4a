/*
 * Fetches from a scripted local server and checks the whole path of a GET: request headers, gzip
 * decoding, the body limit, redirects, the overall time-out and failures. Server and client share
 * the fixture's io_context and a single thread, so a server script advances only while `fetch` or
 * the test itself runs the loop. A typical test builds a server with its script, makes a
 * GetRequest with `request`, adjusts it and passes it to `fetch`, which blocks until there is a
 * response or an error. Any HTTP status counts as a response; errors are kept for exchanges that
 * could not be completed or were refused.
 */
#include "httpclient/get.hpp"

#include "support/proxy_http_server.hpp"
#include "support/proxy_run.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quill::httpclient {
namespace {

using namespace std::chrono_literals;
using test::ProxyHttpServer;
using test::ServerExchange;

// "a" 3000 times, gzip-compressed.
const unsigned char kGzippedLetters[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed, 0xc1, 0x31,
                                         0x01, 0x00, 0x00, 0x00, 0xc2, 0xa0, 0xac, 0xeb, 0x5f, 0xc2, 0x1a, 0x1e, 0x40,
                                         0x01, 0x00, 0x00, 0xef, 0x06, 0xc8, 0x3c, 0xdc, 0x5e, 0xb8, 0x0b, 0x00, 0x00};

// Content-Length is taken from `body`, so the two cannot disagree. `extraHeaders` has to be empty
// or end in "\r\n", because the blank line that closes the head follows it directly: (503, "",
// "busy") gives a length of 4, an empty line, then "busy".
std::string answer(int status, std::string_view extraHeaders, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

class GetTest : public ::testing::Test {
 protected:
  // Takes the request by value, so a test can pass the same one again or change its own copy
  // afterwards.
  Result<GetResponse> fetch(GetRequest request) { return test::runTask(io, get(io.get_executor(), std::move(request))); }

  GetRequest request(const ProxyHttpServer& server, std::string path = "/v1/zone") {
    GetRequest r;
    r.url = server.url() + path;
    r.userAgent = "QuillmereTunnel/1.2.0";
    return r;
  }

  // A member of the fixture, so it outlives the servers that the test bodies create on its
  // executor.
  asio::io_context io;
};

TEST_F(GetTest, SendsTheAgentAndOffersGzipAndReturnsTheAnswer) {
  ProxyHttpServer server(io.get_executor(), [](ServerExchange& exchange) -> Task<> {
    co_await exchange.send(answer(200, "Qil-Signature: ed25519=abc\r\n", "{\"gateways\":[]}"));
  });
  auto response = fetch(request(server));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  // Asked for in lower case although the server sent "Qil-Signature": the lookup ignores case.
  EXPECT_EQ(response->headers.get("qil-signature").value_or(""), "ed25519=abc");
  EXPECT_EQ(std::string(asText(response->body)), "{\"gateways\":[]}");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto& sent = *server.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/v1/zone");
  EXPECT_EQ(sent.headers.get("User-Agent").value_or(""), "QuillmereTunnel/1.2.0");
  EXPECT_EQ(sent.headers.get("Accept-Encoding").value_or(""), "gzip");
}

TEST_F(GetTest, OtherStatusesAreReturnedWithTheirBody) {
  ProxyHttpServer server(io.get_executor(), [](ServerExchange& exchange) -> Task<> {
    co_await exchange.send(answer(503, "", "busy"));
  });
  auto response = fetch(request(server));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(std::string(asText(response->body)), "busy");
}

TEST_F(GetTest, TheBodyIsDecodedBeforeTheLimitCutsIt) {
  ProxyHttpServer server(io.get_executor(), [](ServerExchange& exchange) -> Task<> {
    // The length is given explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    const std::string_view gz(reinterpret_cast<const char*>(kGzippedLetters), sizeof kGzippedLetters);
    co_await exchange.send(answer(200, "Content-Encoding: gzip\r\n", gz));
  });
  auto whole = request(server);
  auto response = fetch(whole);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(std::string(asText(response->body)), std::string(3000, 'a'));

  auto cut = request(server);
  // The compressed body is only 39 bytes, so a limit applied before decoding would cut nothing and
  // all 3000 letters would come back. Getting 1000 shows that decoded bytes are counted. Reaching
  // the limit is still a success, with status 200.
  cut.bodyLimit = 1000;
  response = fetch(cut);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(std::string(asText(response->body)), std::string(1000, 'a'));
}

TEST_F(GetTest, ALongBodyIsCutAtTheLimitWithoutReadingTheRest) {
  constexpr std::uint64_t kLength = 64ull * 1024 * 1024;
  // Declared before the server because the script writes to it by reference. It stays false unless
  // the server gets all 64 MiB out, far more than socket buffers take up for a client that stops
  // at 100,000 bytes.
  bool sentAll = false;
  ProxyHttpServer server(io.get_executor(), [&](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n");
    sentAll = co_await exchange.sendPattern(kLength);
  });
  auto limited = request(server);
  limited.bodyLimit = 100'000;
  auto response = fetch(limited);
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ(response->body.size(), 100'000u);
  for (std::size_t i = 0; i < response->body.size(); ++i) ASSERT_EQ(response->body[i], test::patternByte(i));
  EXPECT_FALSE(sentAll);
}

TEST_F(GetTest, RedirectsAreFollowedUpToTheLimit) {
  ProxyHttpServer server(io.get_executor(), [](ServerExchange& exchange) -> Task<> {
    const std::string& target = exchange.request().target;
    // The number after the last slash is how many redirects are still to come: /hop/2 leads to
    // /hop/1, then to /hop/0, which answers 200.
    const int hop = std::stoi(target.substr(target.rfind('/') + 1));
    if (hop == 0) {
      co_await exchange.send(answer(200, "Qil-Signature: last\r\n", "done"));
    } else {
      co_await exchange.send(answer(302, "Qil-Signature: hop\r\nLocation: /hop/" + std::to_string(hop - 1) + "\r\n", ""));
    }
  });
  // Exactly ten redirects, the most that are followed. The signature "last" shows that headers of
  // the earlier hops do not leak into the result.
  auto response = fetch(request(server, "/hop/10"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.get("Qil-Signature").value_or(""), "last");
  EXPECT_EQ(std::string(asText(response->body)), "done");

  // One redirect more turns the whole fetch into an error; the last 302 is not returned as a
  // response.
  response = fetch(request(server, "/hop/11"));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("redirect"), std::string::npos) << response.error().message();
}

TEST_F(GetTest, ARedirectLeadsOnlyToHttp) {
  for (const std::string location : {"file:///etc/passwd", "ftp://127.0.0.1/list"}) {
    SCOPED_TRACE(location);
    ProxyHttpServer server(io.get_executor(), [location](ServerExchange& exchange) -> Task<> {
      co_await exchange.send(answer(302, "Location: " + location + "\r\n", ""));
    });
    auto response = fetch(request(server, "/"));
    ASSERT_FALSE(response) << response->status;
    // Refused before any connection is tried, not merely failed to connect.
    EXPECT_NE(response.error().message().find("not supported"), std::string::npos) << response.error().message();
  }
}

TEST_F(GetTest, TheOverallTimeOutCoversASilentServer) {
  ProxyHttpServer server(io.get_executor(), [this](ServerExchange&) -> Task<> {
    // The request is accepted but not a byte is sent back, so the overall time-out is what has to
    // end the fetch.
    asio::steady_timer never(io, 10min);
    co_await never.async_wait(useTask);
  });
  auto slow = request(server);
  slow.timeout = 150ms;
  const auto start = std::chrono::steady_clock::now();
  auto response = fetch(slow);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::timeout)) << response.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(GetTest, ConnectionFailuresAndBadURLsAreErrors) {
  ProxyHttpServer server(io.get_executor(), [](ServerExchange&) -> Task<> { co_return; });
  // The server is started just to get a port of its own. Its address is read before it stops,
  // after which connecting there fails.
  const std::string closedPort = server.url() + "/";
  server.stop();
  for (const std::string& url : {closedPort, std::string("http://"), std::string("not a url"),
                                std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    GetRequest r;
    r.url = url;
    auto response = fetch(r);
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().message().empty());
  }
}

TEST_F(GetTest, ManyFetchesRunAtOnceOnOneLoop) {
  ProxyHttpServer server(io.get_executor(), [](ServerExchange& exchange) -> Task<> {
    // Echoing the target gives each fetch its own body, so an answer delivered to the wrong fetch
    // is not counted as good.
    co_await exchange.send(answer(200, "", exchange.request().target));
  });
  constexpr int kFetches = 64;
  int good = 0;
  for (int i = 0; i < kFetches; ++i) {
    asio::co_spawn(io, get(io.get_executor(), request(server, "/n/" + std::to_string(i))),
                   [&good, i](std::exception_ptr, Result<GetResponse> response) {
                     if (response && std::string(asText(response->body)) == "/n/" + std::to_string(i)) ++good;
                   });
  }
  // Ends when all are good, or when nothing has run for 5 s. A failed fetch therefore shows in the
  // count below and does not hang the test.
  while (good < kFetches && io.run_one_for(5s) > 0) {
  }
  EXPECT_EQ(good, kFetches);
}

}  // namespace
}  // namespace quill::httpclient
