#include "monitor/capture.hpp"
#include "monitor/monitor.hpp"
#include "support/site_exchange.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quill::monitor {
namespace {

// Keeps what a capturing handler records, as the monitor would.
class KeptVisits final : public Recorder {
 public:
  std::uint64_t recorded(std::shared_ptr<Visit> visit) override {
    visit->id = ++last;
    kept.push_back(std::move(visit));
    return last;
  }
  std::vector<std::shared_ptr<Visit>> kept;
  std::uint64_t last = 0;
};

// A site that reads the whole body, sets a cookie and answers with `answer`, in pieces of 10,000 bytes.
class EchoSite final : public http::Handler {
 public:
  explicit EchoSite(std::string answer) : answer_(std::move(answer)) {}
  Task<> serve(http::ResponseWriter& response, http::Request& request) override {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      auto read = co_await request.readBody(buffer);
      if (!read || *read == 0) break;
      bodySeen += *read;
    }
    fieldsSeen = request.headers.size();
    response.header().set("Content-Type", "text/plain");
    response.header().add("Set-Cookie", "session=abc");
    response.writeHeader(201);
    for (std::size_t at = 0; at < answer_.size(); at += 10'000) {
      auto written = co_await response.write(asBytes(std::string_view(answer_).substr(at, 10'000)));
      if (!written) break;
    }
  }
  std::size_t bodySeen = 0;
  std::size_t fieldsSeen = 0;

 private:
  std::string answer_;
};

http::Headers visitorFields() {
  http::Headers fields;
  fields.add("user-agent", "curl/7.88");
  fields.add("authorization", "Bearer secret-token");
  fields.add("cookie", "a=1; b=2");
  fields.add("Proxy-Authorization", "Basic c2VjcmV0");
  fields.add("x-trace", "7");
  return fields;
}

TEST(MonitorCapture, AVisitKeepsItsFieldsWithSecretsHiddenAndTheFirstBytesOfEachBody) {
  asio::io_context io;
  KeptVisits visits;
  auto site = std::make_shared<EchoSite>(std::string(100'000, 'a'));
  const auto handler = capturing(site, visits, "gw-a.example");
  const std::string upload(70'000, 'u');
  test::TestRequest request(io.get_executor(), "POST", "/form?x=1", visitorFields(), upload);
  test::RecordingWriter writer(io.get_executor());
  test::serveOnce(io, *handler, request, writer);

  // The site and the visitor saw everything, unchanged; the request's fields are back where they were.
  EXPECT_EQ(site->bodySeen, upload.size());
  EXPECT_EQ(site->fieldsSeen, 5u);
  EXPECT_EQ(request.headers.size(), 5u);
  EXPECT_EQ(request.headers.get("authorization"), "Bearer secret-token");
  EXPECT_EQ(writer.status, 201);
  EXPECT_EQ(writer.body.size(), 100'000u);
  EXPECT_EQ(writer.sentHeaders.get("set-cookie"), "session=abc");

  ASSERT_EQ(visits.kept.size(), 1u);
  const Visit& visit = *visits.kept[0];
  EXPECT_EQ(visit.method, "POST");
  EXPECT_EQ(visit.escapedPath, "/form");
  EXPECT_EQ(visit.query, "x=1");
  EXPECT_EQ(visit.gateway, "gw-a.example");
  EXPECT_EQ(visit.status, 201);
  EXPECT_EQ(visit.bytesIn, upload.size());
  EXPECT_EQ(visit.bytesOut, 100'000u);
  EXPECT_EQ(visit.requestBody.bytes, upload.substr(0, kBodyCapture));
  EXPECT_TRUE(visit.requestBody.truncated);
  EXPECT_EQ(visit.answerBody.bytes.size(), kBodyCapture);
  EXPECT_TRUE(visit.answerBody.truncated);
  const std::vector<std::pair<std::string, std::string>> expectedRequest = {{"user-agent", "curl/7.88"},
                                  {"authorization", "(hidden)"},
                                  {"cookie", "(hidden)"},
                                  {"Proxy-Authorization", "(hidden)"},
                                  {"x-trace", "7"}};
  EXPECT_EQ(visit.requestFields.list(), expectedRequest);
  const std::vector<std::pair<std::string, std::string>> expectedAnswer = {{"Content-Type", "text/plain"},
                                                                           {"Set-Cookie", "(hidden)"}};
  EXPECT_EQ(visit.answerFields.list(), expectedAnswer);

  const auto json = visitJson(visit, true);
  EXPECT_EQ(json.at("target").as_string(), "/form?x=1");
  EXPECT_EQ(json.at("requestBody").at("encoding").as_string(), "utf-8");
  EXPECT_TRUE(json.at("answerBody").at("truncated").as_bool());
}

TEST(MonitorCapture, FieldsPastTheirLimitAreLeftOutAndABinaryBodyIsShownInBase64) {
  asio::io_context io;
  KeptVisits visits;
  const auto handler = capturing(std::make_shared<EchoSite>(std::string("\x00\xff\x01", 3)), visits, "gw");
  http::Headers fields;
  for (int i = 0; i < 40; ++i) fields.add("x-big-" + std::to_string(i), std::string(4000, 'v'));
  test::TestRequest request(io.get_executor(), "GET", "/", std::move(fields));
  test::RecordingWriter writer(io.get_executor());
  test::serveOnce(io, *handler, request, writer);
  ASSERT_EQ(visits.kept.size(), 1u);
  const Visit& visit = *visits.kept[0];
  EXPECT_TRUE(visit.requestFieldsTruncated);
  EXPECT_EQ(visit.requestFields.size(), 16u);  // 16 fields of about 4 KiB fill 64 KiB
  EXPECT_EQ(visitJson(visit, true).at("answerBody").at("encoding").as_string(), "base64");
  EXPECT_EQ(visitJson(visit, true).at("answerBody").at("text").as_string(), "AP8B");
}

TEST(MonitorVisits, TheRingKeepsTheLastVisitsWithinItsCountAndBytes) {
  Visits visits;
  for (int i = 0; i < 250; ++i) {
    auto visit = std::make_shared<Visit>();
    visit->id = visits.nextId();
    visits.add(visit);
  }
  EXPECT_EQ(visits.all().size(), kVisitsKept);
  EXPECT_EQ(visits.all().front()->id, 51u);
  EXPECT_EQ(visits.find(50), nullptr);
  EXPECT_NE(visits.find(250), nullptr);

  // Visits with both bodies full: fewer of them fit the bytes.
  Visits large;
  for (int i = 0; i < 200; ++i) {
    auto visit = std::make_shared<Visit>();
    visit->id = large.nextId();
    visit->requestBody.take(std::string(kBodyCapture, 'q'));
    visit->answerBody.take(std::string(kBodyCapture, 'a'));
    large.add(visit);
    EXPECT_LE(large.bytes(), kVisitBytesKept);
  }
  EXPECT_LT(large.all().size(), 200u);
  EXPECT_GE(large.all().size(), kVisitBytesKept / (2 * kBodyCapture + 4096));
  EXPECT_EQ(large.all().back()->id, 200u);
}

TEST(MonitorReplay, AVisitGoesAgainThroughTheSiteWithoutItsHiddenFields) {
  asio::io_context io;
  auto opened = Monitor::open(io.get_executor(), Address{"127.0.0.1", 0}, "0");
  ASSERT_TRUE(opened) << opened.error().message();
  Monitor& monitor = **opened;
  auto site = std::make_shared<EchoSite>("done");
  monitor.setSite(site);
  monitor.cycleStarted(zone::Zone{{"gw-a.example"}, {"key"}, {}}, 1, std::chrono::seconds(600));
  const auto handler = monitor.slotHandler(0, site);
  test::TestRequest request(io.get_executor(), "PUT", "/item/7", visitorFields(), "the body");
  test::RecordingWriter writer(io.get_executor());
  test::serveOnce(io, *handler, request, writer);
  ASSERT_EQ(monitor.visits().all().size(), 1u);
  const auto first = monitor.visits().all().front()->id;

  Result<std::uint64_t> replayed = Error("not run");
  asio::co_spawn(io, monitor.replay(first), [&](std::exception_ptr, Result<std::uint64_t> made) { replayed = made; });
  io.restart();
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(replayed) << replayed.error().message();
  const auto again = monitor.visits().find(*replayed);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->replayOf, first);
  EXPECT_EQ(again->gateway, "replay");
  EXPECT_EQ(again->method, "PUT");
  EXPECT_EQ(again->escapedPath, "/item/7");
  EXPECT_EQ(again->status, 201);
  EXPECT_EQ(again->requestBody.bytes, "the body");
  EXPECT_EQ(again->answerBody.bytes, "done");
  EXPECT_EQ(site->bodySeen, 2 * std::string("the body").size());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user-agent", "curl/7.88"}, {"x-trace", "7"}, {"content-length", "8"}};
  EXPECT_EQ(again->requestFields.list(), expected);
  EXPECT_EQ(monitor.totals().requests[1], 2u);

  // A visit the ring no longer holds cannot be replayed.
  Result<std::uint64_t> missing = std::uint64_t{0};
  asio::co_spawn(io, monitor.replay(99), [&](std::exception_ptr, Result<std::uint64_t> made) { missing = made; });
  io.restart();
  io.run_for(std::chrono::seconds(1));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace quill::monitor
