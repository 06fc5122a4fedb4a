// The same requests and answers through both of the proxy's transports: the local server must see the same
// bytes, and the visitor the same answer, whichever transport carries them.
#include "site/proxy/reverse_proxy.hpp"
#include "site/proxy/target_url.hpp"

#include "support/proxy_http_server.hpp"
#include "support/proxy_run.hpp"
#include "support/site_exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quill::site {
namespace {

using test::ProxyHttpServer;
using test::RecordingWriter;
using test::ServerExchange;
using test::TestRequest;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The copy keeps iteration order, repeated names and the exact spelling of names, so two results
// are equal when all three agree, not merely when the same values are present.
Fields fieldsOf(const http::Headers& headers) {
  Fields fields;
  for (const auto& field : headers) fields.emplace_back(field.name, field.value);
  return fields;
}

// What a visitor got, in a form two runs can be compared in.
struct Visit {
  int status = 0;
  std::vector<int> interim;
  Fields headers;
  std::string body;
  Fields trailers;
  bool aborted = false;
  bool abandoned = false;
  // True if anything at all went to stderr during the visit. The text itself is dropped, so two
  // transports may word their log lines differently and still compare equal.
  bool logged = false;

  // Being defaulted, this compares every member, so a member added above joins the parity check by
  // itself; PrintTo has to be extended by hand.
  friend bool operator==(const Visit&, const Visit&) = default;
};

// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ on visits fails. Interim
// answers are printed as a count though they are compared by value, so visits differing in one
// interim status print alike.
void PrintTo(const Visit& visit, std::ostream* out) {
  *out << visit.status << " interim=" << visit.interim.size() << " body=" << testing::PrintToString(visit.body)
       << " headers=" << testing::PrintToString(visit.headers) << " trailers=" << testing::PrintToString(visit.trailers)
       << " aborted=" << visit.aborted << " abandoned=" << visit.abandoned << " logged=" << visit.logged;
}

// One local server stands behind two proxies that differ in nothing but the transport. Everything
// runs on the fixture's single io_context, and a test picks the transport by its index in
// `proxies`.
class TransportParityTest : public ::testing::Test {
 protected:
  // Must run before the first visit, which dereferences a proxy that is null until then.
  void startServer(test::ServerScript script) {
    server = std::make_unique<ProxyHttpServer>(io.get_executor(), std::move(script));
    const auto target = *parseTargetUrl(server->url());
    // The order fixes the index used throughout: 0 is curl, 1 is Beast.
    proxies[0] = reverseProxy(io.get_executor(), target, {}, ProxyTransportKind::curl);
    proxies[1] = reverseProxy(io.get_executor(), target, {}, ProxyTransportKind::beast);
  }

  // Sends one request through the chosen proxy and gathers the outcome. The length is given apart
  // from the body, so std::nullopt can stand for a body whose size is not announced; the default
  // of 0 goes with the empty default body.
  Visit visit(int transport, const std::string& method, const std::string& target, http::Headers headers = {},
              std::string body = {}, std::optional<std::uint64_t> length = 0) {
    TestRequest request(io.get_executor(), method, target, std::move(headers), std::move(body));
    request.contentLength = length;
    RecordingWriter writer(io.get_executor());
    ::testing::internal::CaptureStderr();
    test::serveOnce(io, *proxies[transport], request, writer);
    // Ends the capture begun just before the request was served. GoogleTest allows one stderr
    // capture at a time, so each visit has to finish its own before the next starts.
    const std::string log = ::testing::internal::GetCapturedStderr();
    return Visit{writer.status,        writer.interim, fieldsOf(writer.sentHeaders), writer.body,
                 fieldsOf(writer.trailers()), writer.aborted, writer.abandoned,  !log.empty()};
  }

  // Declared first and therefore destroyed last: the server and the proxies are built on its
  // executor and must go before it.
  asio::io_context io;
  std::unique_ptr<ProxyHttpServer> server;
  http::HandlerPtr proxies[2];
};

TEST_F(TransportParityTest, TheLocalServerSeesTheSameRequest) {
  startServer([](ServerExchange& exchange) -> Task<> {
    // The go-ahead is sent before the body is read, because a client that asked for it may hold
    // the body back until it arrives; reading first could leave both sides waiting.
    if (exchange.request().headers.has("Expect")) co_await exchange.send("HTTP/1.1 100 Continue\r\n\r\n");
    co_await exchange.readBody();
    if (exchange.request().method == "HEAD") {
      // An answer to HEAD announces a length but carries no body, so the two bytes sent in the
      // other branch are left out here.
      co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    } else {
      co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  struct Case {
    const char* method;
    const char* target;
    Fields fields;
    std::string body;
    // The length the visitor announces, or std::nullopt for a body streamed without one. Where it
    // is set it has to match the body: "hello" is 5, "after the go-ahead" is 18.
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"GET", "/plain?q=1", {{"accept-language", "en"}, {"accept", "*/*"}}, "", 0},
      {"GET", "/fields", {{"x-empty", ""}, {"user-agent", ""}, {"x-blank", "  "}, {"cookie", "a=1"}}, "", 0},
      {"GET", "/agent", {{"user-agent", "probe/1"}}, "", 0},
      {"HEAD", "/head", {}, "", 0},
      {"POST", "/sized", {{"content-type", "text/plain"}}, "hello", 5},
      {"POST", "/empty", {}, "", 0},
      {"PATCH", "/empty", {}, "", 0},
      {"PUT", "/streamed", {}, "streamed", std::nullopt},
      {"POST", "/streamed-empty", {}, "", std::nullopt},
      {"GET", "/odd", {}, "a body", std::nullopt},
      {"DELETE", "/gone", {}, "", 0},
      {"OPTIONS", "*", {{"te", "trailers"}}, "", 0},
      {"PURGE", "/custom", {}, "", 0},
      {"POST", "/continue", {{"expect", "100-continue"}}, "after the go-ahead", 18},
      {"PUT", "/continue-streamed", {{"expect", "100-Continue"}}, "streamed after it", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Headers headers;
    for (const auto& [name, value] : c.fields) headers.add(name, value);
    // Filled in transport order, so seen[0] came through curl and seen[1] through Beast.
    std::vector<test::ReceivedRequest> seen;
    for (int transport : {0, 1}) {
      // Counting around the visit shows that it reached the server exactly once; a request sent
      // twice would give before + 2. The assertion also guards the back() below, which needs an
      // element.
      const auto before = server->requests().size();
      const auto got = visit(transport, c.method, c.target, headers, c.body, c.length);
      EXPECT_EQ(got.status, 200);
      ASSERT_EQ(server->requests().size(), before + 1);
      seen.push_back(*server->requests().back());
    }
    EXPECT_EQ(seen[0].method, seen[1].method);
    EXPECT_EQ(seen[0].target, seen[1].target);
    EXPECT_EQ(seen[0].version, seen[1].version);
    EXPECT_EQ(seen[0].headerNames, seen[1].headerNames);
    EXPECT_EQ(fieldsOf(seen[0].headers), fieldsOf(seen[1].headers));
    EXPECT_EQ(seen[0].body, seen[1].body);
    // The two bodies were just compared with each other, so checking one against the table covers
    // both. Without it, two transports that lost the body in the same way would pass.
    EXPECT_EQ(seen[1].body, c.body);
  }
}

// No expected result is written down here: each canned answer goes through both transports, and
// the test asks that the visits agree, in failure and logging too.
TEST_F(TransportParityTest, TheVisitorGetsTheSameAnswer) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    // Whether the server closes after the answer. In "to the end of the connection" the close is
    // what ends the body, and in "broken off" it cuts a body of 10 announced bytes after 3.
    bool thenClose;
  };
  const std::string bigValue(50 * 1024, 'v');
  // The chunked case, for instance, carries chunks of 3 and 2 bytes that make the body "abcde",
  // then two trailers of which the Trailer field announces just X-Sum. The leading-zero length 007
  // matches the seven bytes of "sevenby".
  const Case cases[] = {
      {"repeated fields", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\nx-a: 2\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nhello",
       false},
      {"no reason phrase", "GET", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false},
      {"empty reason phrase", "GET", "HTTP/1.1 201 \r\nContent-Length: 0\r\n\r\n", false},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", false},
      {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", false},
      {"chunked with trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
       "X-Sum: 7\r\nX-More: 8\r\n\r\n",
       false},
      {"to the end of the connection", "GET", "HTTP/1.0 200 OK\r\n\r\nold style", true},
      {"error status", "GET", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found",
       false},
      {"empty and padded values", "GET",
       "HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Padded:   padded  value \t\r\nContent-Length: 0\r\n\r\n", false},
      {"early hints", "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
      {"broken off", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
      {"length with leading zeros", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 007\r\n\r\nsevenby", false},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/html\r\n\r\n", false},
      {"closing error", "GET", "HTTP/1.1 500 Oops\r\nConnection: close\r\nContent-Length: 4\r\n\r\noops", true},
      {"large field", "GET", "HTTP/1.1 200 OK\r\nX-Large: " + bigValue + "\r\nContent-Length: 0\r\n\r\n", false},
      {"folded field", "GET", "HTTP/1.1 200 OK\r\nX-Folded: a\r\n  b\r\nContent-Length: 0\r\n\r\n", false},
      {"field folded onto an empty value", "GET", "HTTP/1.1 200 OK\r\nX-Folded:\r\n b\r\nContent-Length: 0\r\n\r\n",
       false},
      {"line of blanks between fields", "GET", "HTTP/1.1 200 OK\r\nX-A: 1\r\n   \r\nX-B: 2\r\nContent-Length: 0\r\n\r\n",
       false},
      {"line of blanks after the status line", "GET", "HTTP/1.1 200 OK\r\n \t \r\nX-B: 2\r\nContent-Length: 0\r\n\r\n",
       false},
      {"folded line with no field before it", "GET", "HTTP/1.1 200 OK\r\n lost\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n",
       false},
      {"switching protocols", "GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", true},
      // Sloppy answers curl makes the best of.
      {"bare line feeds", "GET", "HTTP/1.1 200 OK\nContent-Length: 3\nX-A: 1\r\n\nabc", false},
      {"bare line feeds without a reason", "GET", "HTTP/1.1 203\nContent-Length: 3\n\nabc", false},
      {"field lines that are not fields", "GET",
       "HTTP/1.1 200 OK\r\nBad Name: x\r\n: no name\r\nX-Kept: 1\r\n  folded\r\n"
       "Content-Length: 3\r\n\r\nabc",
       false},
      {"a field line without a colon", "GET", "HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 3\r\n\r\nabc", true},
      {"negative length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc", true},
      {"bad chunk size", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", true},
  };
  // The script refers to this test's local table while the server belongs to the fixture, so all
  // visits must be over before the test body returns.
  startServer([&cases](ServerExchange& exchange) -> Task<> {
    // The request target carries the row number: "/3" loses its slash and picks cases[3].
    const auto& c = cases[std::stoul(exchange.request().target.substr(1))];
    co_await exchange.send(c.answer);
    if (c.thenClose) exchange.close();
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto curl = visit(0, c.method, "/" + std::to_string(i));
    const auto beast = visit(1, c.method, "/" + std::to_string(i));
    // Compares whole visits: status, interim answers, header order and spelling, body, trailers,
    // the abort flags and whether something was logged.
    EXPECT_EQ(curl, beast);
  }
}

// Answers whose length is in doubt, which curl takes one way or another: the Beast client refuses them, with a
// 502 and the log line, so that no part of one is ever taken for a further answer.
TEST_F(TransportParityTest, AnswersOfDoubtfulLengthAreRefusedByBeast) {
  // In turn: a length together with chunked coding, two lengths that disagree, and a status line
  // naming HTTP/2 on a connection that speaks HTTP/1.
  const char* const answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "HTTP/2 200\r\nContent-Length: 3\r\n\r\nabc",
  };
  startServer([&answers](ServerExchange& exchange) -> Task<> {
    co_await exchange.send(answers[std::stoul(exchange.request().target.substr(1))]);
    exchange.close();
  });
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    SCOPED_TRACE(answers[i]);
    const auto beast = visit(1, "GET", "/" + std::to_string(i));
    // All three answers say 200, so a 502 can come from nowhere but the proxy.
    EXPECT_EQ(beast.status, 502);
    EXPECT_TRUE(beast.logged);
  }
}

}  // namespace
}  // namespace quill::site
