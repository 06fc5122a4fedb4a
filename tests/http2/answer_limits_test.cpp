// Answers that cannot go out as the handler gave them: header blocks over what libnghttp2 sends, and more
// informational answers than a request may have.
#include "h2_client.hpp"
#include "server_fixture.hpp"

#include "http2/field_block.hpp"
#include "http2/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quill::test {
namespace {

constexpr std::size_t kKiB = 1024;

// The server refuses a block too large before the handler goes on, by the same bound libnghttp2 applies when
// it packs the frame; a bound that drifted from the library's would let some through to be refused later.
TEST(Http2AnswerLimits, TheServersBlockBoundIsLibnghttp2s) {
  nghttp2_hd_deflater* deflater = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
  for (std::size_t count : {0, 1, 7, 300}) {
    SCOPED_TRACE(count);
    http::Headers fields;
    for (std::size_t i = 0; i < count; ++i) fields.add("X-Field-" + std::to_string(i), std::string(i % 50, 'v'));
    http2::FieldBlock block;
    block.addStatus(200);
    block.addFields(fields);
    block.addDateIfMissing();
    const std::size_t bound = block.deflateBound();
    auto nva = block.fields();
    EXPECT_EQ(bound, nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()));
  }
  nghttp2_hd_deflate_del(deflater);
}

std::string headerNames(const http::Headers& headers) {
  std::string names;
  for (const auto& field : headers) names += field.name + ",";
  return names;
}

// Fields far beyond the 64 KiB libnghttp2 sends in one header block, in the shapes a local server sends them.
void addHugeCookie(http::Headers& headers) {
  // Made in place: mingw's g++ takes a concatenation this long for an overrun.
  std::string cookie(65600, 'c');
  cookie.replace(0, 3, "id=");
  headers.set("Set-Cookie", cookie);
}
void addTenThousandFields(http::Headers& headers) {
  for (int i = 0; i < 10000; ++i) headers.add("X-Field-" + std::to_string(i), "v");
}

TEST(Http2AnswerLimits, AnAnswerWhoseHeaderBlockCannotBeSentIsReplacedOrReset) {
  struct Case {
    const char* name;
    std::function<Task<>(http::ResponseWriter&)> answer;
    int status;  // what the client got; 0 for none
    std::string body;
    std::optional<std::uint32_t> resetCode;
    bool handlerToldUnsent;  // a write or flush of the handler failed with ErrorKind::unsent
  };
  bool toldUnsent = false;
  auto note = [&toldUnsent](const Result<void>& done) {
    if (!done && done.error().is(ErrorKind::unsent)) toldUnsent = true;
  };
  const std::vector<Case> cases{
      // The handler writes on and returns: the stream gets the 502 of an answer that could not be passed on.
      {"a 65,600-byte Set-Cookie, then a body",
       [](http::ResponseWriter& r) -> Task<> {
         addHugeCookie(r.header());
         r.writeHeader(200);
         co_await r.write(asBytes("never seen"));
       },
       502, "", std::nullopt, false},
      // The flush reports it, and the handler answers anew; nothing of the first answer shows.
      {"10,000 fields, flushed, then another answer",
       [&note](http::ResponseWriter& r) -> Task<> {
         addTenThousandFields(r.header());
         r.trailers().add("X-Sum", "1");
         r.writeHeader(200);
         auto flushed = co_await r.flush();
         note(flushed);
         auto written = co_await r.write(asBytes("no status came in its place"));
         note(written);
         r.header().set("Content-Type", "text/plain");
         r.writeHeader(503);
         auto again = co_await r.write(asBytes("again"));
         if (!again) ADD_FAILURE() << again.error().message();
       },
       503, "again", std::nullopt, true},
      {"a huge cookie and a body source",
       [&note](http::ResponseWriter& r) -> Task<> {
         addHugeCookie(r.header());
         r.writeHeader(200);
         PatternSource source;
         auto written = co_await r.writeFrom(source, 0, 300 * kKiB);
         note(written);
       },
       502, "", std::nullopt, true},
      // The body is out when the trailers are refused: only a reset ends the stream.
      {"70 KiB of trailers",
       [](http::ResponseWriter& r) -> Task<> {
         co_await r.write(asBytes("body"));
         for (int i = 0; i < 70; ++i) r.trailers().add("X-Trailer-" + std::to_string(i), std::string(kKiB, 't'));
       },
       200, "body", NGHTTP2_INTERNAL_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toldUnsent = false;
    ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request&) -> Task<> {
      co_await c.answer(response);
    }));
    ClientStream stream;
    bool closedInTime = false;
    bool ok = server.run([&]() -> Task<> {
      auto client = H2Client::make(server.executor());
      co_await client->connect(server.port());
      client->submit("GET", "/");
      closedInTime = co_await client->until([&] { return client->streams[1].closed; }, 1000ms);
      stream = client->streams[1];
      client->close();
    });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(closedInTime);
    EXPECT_EQ(stream.status, c.status);
    EXPECT_EQ(stream.body, c.body);
    EXPECT_EQ(stream.resetCode, c.resetCode);
    EXPECT_EQ(toldUnsent, c.handlerToldUnsent);
    if (c.status != 200) {
      // Only the replacement's own fields, and no trailers of the answer it replaced.
      stream.headers.remove("date");
      EXPECT_EQ(headerNames(stream.headers), c.status == 503 ? "content-type," : "");
      EXPECT_TRUE(stream.trailers.empty());
    }
  }
}

// Each refused answer ends its stream, so that a connection full of them takes new requests; before, every one
// held its slot until the connection ended.
TEST(Http2AnswerLimits, RefusedAnswersFreeTheirStreamSlots) {
  constexpr int kStreams = 250;  // as many as the server lets a connection open at once
  ServerFixture server(makeHandler([](http::ResponseWriter& response, http::Request& request) -> Task<> {
    if (request.path == "/cookie") addHugeCookie(response.header());
    if (request.path == "/fields") addTenThousandFields(response.header());
    if (request.path == "/trailers") response.trailers().add("X-Big", std::string(70 * kKiB, 't'));
    co_await response.write(asBytes("ok"));
  }));
  int refused = 0;
  int answered = 0;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    std::vector<std::int32_t> first;
    const char* paths[] = {"/cookie", "/fields", "/trailers"};
    for (int i = 0; i < kStreams; ++i) first.push_back(client->submit("GET", paths[i % 3]));
    std::vector<std::int32_t> then;
    for (int i = 0; i < kStreams; ++i) then.push_back(client->submit("GET", "/fine"));
    co_await client->until([&] {
      refused = answered = 0;
      for (auto id : first) {
        const auto& stream = client->streams[id];
        if (stream.closed && (stream.status == 502 || stream.resetCode == NGHTTP2_INTERNAL_ERROR)) ++refused;
      }
      for (auto id : then) {
        const auto& stream = client->streams[id];
        if (stream.closed && stream.status == 200 && stream.body == "ok") ++answered;
      }
      return refused == kStreams && answered == kStreams;
    });
    client->close();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(refused, kStreams);
  EXPECT_EQ(answered, kStreams);
}

TEST(Http2AnswerLimits, InformationalAnswersAreBounded) {
  const std::string link(30 * kKiB, 'l');
  struct Case {
    const char* name;
    int sent;
    std::string field;  // the value of each one's Link field
    int mostReceived;
    int leastReceived;
  };
  const std::vector<Case> cases{
      {"a thousand small ones", 1000, "</a.css>; rel=preload", http2::kMaxInformational, http2::kMaxInformational},
      // All written at once, before any goes out: they fill the stream's budget of waiting bytes.
      {"twenty of 30 KiB", 20, link, static_cast<int>(http2::kResponseBufferHigh / link.size()), 1},
      // Refused as too large, like any header block; the final answer goes all the same.
      {"one over 64 KiB", 1, std::string(70 * kKiB, 'l'), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request&) -> Task<> {
      for (int i = 0; i < c.sent; ++i) {
        response.header().set("Link", c.field);
        response.writeHeader(103);
      }
      response.header().clear();
      co_await response.write(asBytes("ok"));
    }));
    ClientStream stream;
    bool ok = server.run([&]() -> Task<> {
      auto client = H2Client::make(server.executor());
      co_await client->connect(server.port());
      client->submit("GET", "/");
      co_await client->until([&] { return client->streams[1].closed; });
      stream = client->streams[1];
      client->close();
    });
    ASSERT_TRUE(ok);
    EXPECT_LE(static_cast<int>(stream.informational.size()), c.mostReceived);
    EXPECT_GE(static_cast<int>(stream.informational.size()), c.leastReceived);
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.body, "ok");
    EXPECT_FALSE(stream.resetCode);
  }
}

}  // namespace
}  // namespace quill::test
