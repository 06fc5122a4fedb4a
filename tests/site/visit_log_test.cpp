/*
 * Runs a scripted handler behind `logged()` and compares the line that appears on stderr with what
 * the handler did to its response. `visitLogged` is the path through it: it wraps the script,
 * serves one request into a `RecordingWriter`, and hands back both the captured log and the
 * recorded answer. The first two tests go through tables of scripts and of targets and look at the
 * log text. The last one also looks at the recorded answer, to show that headers, interim
 * statuses, body and flushes still reach the writer underneath.
 */
#include "site/status_writer.hpp"
#include "site/target.hpp"
#include "site/visit_log.hpp"

#include "support/site_exchange.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quill::site {
namespace {

// A handler that runs the given steps.
class Scripted final : public http::Handler {
 public:
  using Script = std::function<Task<>(http::ResponseWriter&, http::Request&)>;
  explicit Scripted(Script script) : script_(std::move(script)) {}
  Task<> serve(http::ResponseWriter& response, http::Request& request) override {
    co_await script_(response, request);
  }

 private:
  // Keeps the closure alive as long as the handler, since a coroutine lambda reaches its captures
  // through the closure after each suspension.
  Script script_;
};

struct Visit {
  std::string log;
  test::RecordingWriter answer;
};

// Stderr is captured just around `serveOnce`, so the returned log holds what was written while
// this one request was served.
Visit visitLogged(Scripted::Script script, std::string method = "GET", std::string target = "/index.html") {
  asio::io_context io;
  auto handler = logged(std::make_shared<Scripted>(std::move(script)));
  test::TestRequest request(io.get_executor(), std::move(method), std::move(target));
  test::RecordingWriter writer(io.get_executor());
  testing::internal::CaptureStderr();
  test::serveOnce(io, *handler, request, writer);
  return {testing::internal::GetCapturedStderr(), std::move(writer)};
}

// `text` is taken by value so that the bytes live in the coroutine's own frame. Some scripts
// return this task without awaiting it, and a reference to their temporary string would dangle by
// the time the write runs.
Task<> writeBody(http::ResponseWriter& response, std::string text) { (void)co_await response.write(asBytes(text)); }

TEST(VisitLog, LogsTheStatusTheVisitorGot) {
  struct Case {
    std::string name;
    Scripted::Script script;
    std::string line;
  };
  const Case cases[] = {
      {"body without status", [](auto& w, auto&) { return writeBody(w, "hello"); }, "GET /index.html 200\n"},
      {"nothing at all", [](auto&, auto&) -> Task<> { co_return; }, "GET /index.html 200\n"},
      {"204 without body",
       [](auto& w, auto&) -> Task<> {
         w.writeHeader(204);
         co_return;
       },
       "GET /index.html 204\n"},
      {"1xx then final",
       [](auto& w, auto&) -> Task<> {
         // An interim status doesn't settle the answer: 103 is passed over and the 404 after it is
         // logged.
         w.writeHeader(103);
         w.writeHeader(404);
         co_return;
       },
       "GET /index.html 404\n"},
      {"1xx then body",
       [](auto& w, auto&) -> Task<> {
         w.writeHeader(100);
         co_await writeBody(w, "x");
       },
       "GET /index.html 200\n"},
      {"second final status ignored",
       [](auto& w, auto&) -> Task<> {
         // The first final status wins, so the line says 201 and not 500.
         w.writeHeader(201);
         w.writeHeader(500);
         co_return;
       },
       "GET /index.html 201\n"},
      {"status after body ignored",
       [](auto& w, auto&) -> Task<> {
         // Writing a body with no status set settles on 200, and the 500 comes too late to change
         // the line.
         co_await writeBody(w, "x");
         w.writeHeader(500);
       },
       "GET /index.html 200\n"},
      {"flush sends 200",
       [](auto& w, auto&) -> Task<> {
         (void)co_await w.flush();
         w.writeHeader(404);
       },
       "GET /index.html 200\n"},
      // An answer that broke off (the visitor left during a file) still had its visitor.
      {"aborted", [](auto& w, auto&) -> Task<> {
         w.writeHeader(206);
         co_await writeBody(w, "part");
         w.abort();
       },
       "GET /index.html 206\n"},
      {"aborted before any status", [](auto& w, auto&) -> Task<> {
         w.abort();
         co_return;
       },
       "GET /index.html 200\n"},
      // Only a request the handler gave up, as the proxy does when a body copy fails, is no visit.
      {"abandoned", [](auto& w, auto&) -> Task<> {
         // Status and body have already gone out here, yet the expected log is empty: giving up
         // the request outweighs both.
         w.writeHeader(200);
         co_await writeBody(w, "part");
         w.abandon();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto visit = visitLogged(c.script);
    EXPECT_EQ(visit.log, c.line);
  }
}

TEST(VisitLog, WritesTheTargetAsSentAndEscapesWhatCouldHarmTheConsole) {
  // Escapes already in the target stay as they are, so `%20` doesn't become `%2520`, and an empty
  // target is logged as `/`. Raw control bytes, spaces and non-ASCII bytes are percent-encoded:
  // the newline turns into `%0A`, which keeps the whole visit on a single log line.
  const std::pair<std::string, std::string> cases[] = {
      {"/a%20b/c.html", "GET /a%20b/c.html 200\n"},
      {"/search?q=a+b&x=%41", "GET /search?q=a+b&x=%41 200\n"},
      {"/?", "GET /? 200\n"},
      {"/", "GET / 200\n"},
      {"", "GET / 200\n"},
      {"/a\x1b[31m\nGET /fake 200", "GET /a%1B[31m%0AGET%20/fake%20200 200\n"},
      {"/caf\xC3\xA9", "GET /caf%C3%A9 200\n"},
  };
  for (const auto& [target, line] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(visitLogged([](auto& w, auto&) { return writeBody(w, "x"); }, "GET", target).log, line);
  }
}

TEST(VisitLog, PassesEverythingThrough) {
  const auto visit = visitLogged(
      [](http::ResponseWriter& w, http::Request&) -> Task<> {
        w.header().set("X-Test", "1");
        w.writeHeader(103);
        w.writeHeader(206);
        w.trailers().set("X-Sum", "abc");
        (void)co_await w.flush();
        co_await writeBody(w, "body");
      },
      "HEAD");
  EXPECT_EQ(visit.log, "HEAD /index.html 206\n");
  EXPECT_EQ(visit.answer.interim, std::vector<int>{103});
  EXPECT_EQ(visit.answer.status, 206);
  EXPECT_EQ(visit.answer.sentHeaders.get("X-Test"), "1");
  EXPECT_EQ(visit.answer.body, "body");
  // A count of exactly one shows that the logging layer neither swallows the handler's flush nor
  // adds its own.
  EXPECT_EQ(visit.answer.flushes, 1);
  EXPECT_FALSE(visit.answer.aborted);
}

}  // namespace
}  // namespace quill::site
