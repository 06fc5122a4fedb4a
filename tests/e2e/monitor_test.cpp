// The monitor as its user and their tools meet it: QIL_TUNNEL_INSPECT set, curl at its endpoints, the program
// against the stand-in.
#include "monitor.hpp"
#include "base/base64.hpp"
#include "support/e2e_http.hpp"

#include <boost/asio.hpp>

namespace quill::e2e {
namespace {

using Monitor = EndToEnd;
namespace json = boost::json;

// A field that is null or no string gives "". A missing slot or field throws, so callers first
// wait until the slot is there.
std::string slotField(const json::value& status, std::size_t slot, const char* name) {
  const auto& value = status.at("slots").at(slot).at(name);
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

// No slots counts as false; otherwise a poll would end before the program has set up its first
// slot.
bool everySlot(const json::value& status, const std::function<bool(const json::object&)>& test) {
  const auto& slots = status.at("slots").as_array();
  if (slots.empty()) return false;
  for (const auto& slot : slots) {
    if (!test(slot.as_object())) return false;
  }
  return true;
}

TEST_F(Monitor, ReadyIsUnavailableWhileWaitingAndOkOnceLiveAndTheStatusNamesWhy) {
  TunnelRun run(standin, kDomain);
  // Port 0 lets the system pick a free port, so both programs can have a monitor at once;
  // awaitMonitor reads the one picked.
  run.setEnvironment("QIL_TUNNEL_INSPECT", "0");
  // The key is made but not registered, which is what holds the program in its waiting phase.
  const std::string key = run.makeKey();
  run.start({"-connections", "1", kDomain, site.path().string()});
  const int port = awaitMonitor(run);
  ASSERT_NE(port, 0) << run.process().err();

  // Not on the web yet: the status line the user saw, and why.
  ASSERT_TRUE(run.waitForCount(notRegisteredLine(kDomain), 1, 10s)) << run.out();
  const auto waiting = statusWhen(run, port, [](const json::value& s) { return s.at("phase") == "waiting"; });
  ASSERT_TRUE(waiting.is_object());
  EXPECT_EQ(waiting.at("waiting").at("reason"), "not-on-the-web");
  // The status holds the line without its line break, so one is added before the comparison.
  EXPECT_EQ(std::string(waiting.at("waiting").at("line").as_string()) + "\n", notRegisteredLine(kDomain));
  EXPECT_TRUE(waiting.at("list").at("lastFetch").at("ok").as_bool());
  // Both times come from the same status, so the comparison doesn't depend on the test's own
  // clock.
  EXPECT_GT(waiting.at("list").at("nextFetch").to_number<std::int64_t>(), waiting.at("now").to_number<std::int64_t>());
  const auto notReady = askMonitor(port, "/ready");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "{\"live\":0}");

  // The stderr line names the monitor; standard output is exactly what it was without it.
  EXPECT_EQ(run.out().find("monitor"), std::string::npos) << run.out();

  // Another run, registered: live, and ready with the live count.
  TunnelRun live(standin, kDomain);
  // The address form, again with a port of the system's choice; the first run gave the port alone.
  live.setEnvironment("QIL_TUNNEL_INSPECT", "127.0.0.1:0");
  ASSERT_TRUE(startLive(live, 2));
  const int livePort = awaitMonitor(live);
  ASSERT_NE(livePort, 0);
  // Two connections at each of two gateways make 4.
  const auto serving = statusWhen(live, livePort, [](const json::value& s) { return s.at("totals").at("live") == 4; });
  EXPECT_EQ(serving.at("phase"), "serving");
  EXPECT_TRUE(serving.at("servingSince").is_number());
  EXPECT_TRUE(everySlot(serving, [](const json::object& slot) { return slot.at("state") == "live"; }));
  const auto ready = askMonitor(livePort, "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"live\":4}");
  EXPECT_EQ(ready.field("Content-Type"), "application/json");

  // When every connection drops the program reconnects; /ready follows.
  ASSERT_TRUE(standin.control("fault?mode=refuse&reason=closed"));
  // The refusals are set up before the drop. The other way round, a quick redial could be admitted
  // and /ready would answer 200 again.
  ASSERT_TRUE(standin.control("drop"));
  // A counted refusal proves that the program noticed a drop and dialled again, so the drop count
  // must be at least 1 by now.
  const auto dropped = statusWhen(live, livePort, [](const json::value& s) { return s.at("totals").at("refusals").to_number<int>() > 0; });
  EXPECT_GE(dropped.at("totals").at("drops").to_number<int>(), 1);
  EXPECT_EQ(askMonitor(livePort, "/ready").status, 503);

  ASSERT_TRUE(run.interrupt(10s).has_value());
  ASSERT_TRUE(live.interrupt(10s).has_value());
  EXPECT_EQ(run.process().status(), 0);
  EXPECT_EQ(live.process().status(), 0);
}

TEST_F(Monitor, TheStatusNamesTheConnectionErrorTheConsoleKeepsQuietAndARefusalsReason) {
  // Nothing listens at the gateway the list names: every dial is refused by TCP.
  ASSERT_TRUE(standin.control("gateways?list=127.0.0.77"));
  TunnelRun run(standin, kDomain);
  run.setEnvironment("QIL_TUNNEL_INSPECT", "0");
  // The domain is registered with this key, so the program gets past its waiting phase and really
  // dials.
  ASSERT_TRUE(standin.registerName(kDomain, run.makeKey()));
  run.start({"-connections", "1", kDomain, site.path().string()});
  const int port = awaitMonitor(run);
  ASSERT_NE(port, 0) << run.process().err();
  // "serving" says that a cycle has begun, not that a connection is live. The array is checked for
  // emptiness before at(0), which would throw, and lastError stays null until the first dial
  // fails.
  const auto refusedTcp = statusWhen(run, port, [](const json::value& s) {
    return s.at("phase") == "serving" && !s.at("slots").as_array().empty() && !s.at("slots").at(0).at("lastError").is_null();
  });
  ASSERT_TRUE(refusedTcp.is_object());
  const std::string error = slotField(refusedTcp, 0, "lastError");
  // Only the address and the word "refused" are pinned; the port and the rest of the wording are
  // left open.
  EXPECT_NE(error.find("dial tcp 127.0.0.77:"), std::string::npos) << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  EXPECT_EQ(slotField(refusedTcp, 0, "gateway"), "127.0.0.77");
  // After a failure the slot goes back and forth between the pause and the next dial, and the
  // status may catch it in either.
  EXPECT_TRUE(slotField(refusedTcp, 0, "state") == "backing-off" || slotField(refusedTcp, 0, "state") == "dialling");
  EXPECT_GE(refusedTcp.at("slots").at(0).at("failures").to_number<int>(), 1);
  EXPECT_EQ(askMonitor(port, "/ready").status, 503);
  // The console still says nothing of it.
  EXPECT_EQ(run.out().find("refused"), std::string::npos) << run.out();
  // The error stays out of stderr as well, so the monitor is the one place here that shows it.
  EXPECT_EQ(run.process().err().find("refused"), std::string::npos) << run.process().err();
  ASSERT_TRUE(run.interrupt(10s).has_value());

  // A gateway that reads the preamble and says nothing: its time-out is the hidden error.
  ASSERT_TRUE(standin.control("gateways?reset"));
  // The listed gateways are back, so TCP connects again and the failure moves on to the handshake.
  ASSERT_TRUE(standin.control("fault?mode=silent"));
  TunnelRun silent(standin, kDomain);
  silent.setEnvironment("QIL_TUNNEL_INSPECT", "0");
  ASSERT_TRUE(standin.registerName(kDomain, silent.makeKey()));
  silent.start({"-connections", "1", kDomain, site.path().string()});
  const int silentPort = awaitMonitor(silent);
  ASSERT_NE(silentPort, 0);
  // TCP is up, the handshake's reply never comes.
  const auto handshaking = statusWhen(silent, silentPort, [](const json::value& s) {
    return s.at("phase") == "serving" && everySlot(s, [](const json::object& slot) { return slot.at("state") == "handshaking"; });
  });
  EXPECT_TRUE(handshaking.is_object());
  // The handshake's own limit (15 seconds) must pass first.
  const auto timedOut = statusWhen(
      silent, silentPort,
      [](const json::value& s) { return !s.at("slots").as_array().empty() && !s.at("slots").at(0).at("lastError").is_null(); },
      25s);
  // The 25 seconds leave 10 beyond the handshake's limit. The error's wording isn't pinned, only
  // that there is one.
  ASSERT_TRUE(timedOut.is_object());
  EXPECT_FALSE(slotField(timedOut, 0, "lastError").empty());
  // An open TCP connection is not enough for the live line; the gateway has to admit the program.
  EXPECT_EQ(silent.countOf(liveLine(kDomain)), 0);
  ASSERT_TRUE(silent.interrupt(10s).has_value());

  // A refusal: the reason the gateway gave, as the console's line shows it too.
  const std::string reason = "the domain is paused by its owner";
  // The reason contains spaces, so it is percent-encoded for the control command's query.
  ASSERT_TRUE(standin.control("fault?mode=refuse&reason=" + test::percentEncoded(reason)));
  TunnelRun refused(standin, kDomain);
  refused.setEnvironment("QIL_TUNNEL_INSPECT", "0");
  ASSERT_TRUE(standin.registerName(kDomain, refused.makeKey()));
  refused.start({"-connections", "1", kDomain, site.path().string()});
  const int refusedPort = awaitMonitor(refused);
  ASSERT_NE(refusedPort, 0);
  ASSERT_TRUE(refused.waitForCount(refusalLine(reason), 1, 10s)) << refused.out();
  // The console line may come from either gateway's slot, so any slot with the reason will do. The
  // reason has a field of its own, "refusal", beside "lastError".
  const auto status = statusWhen(refused, refusedPort, [&](const json::value& s) {
    const auto& slots = s.at("slots").as_array();
    return std::any_of(slots.begin(), slots.end(), [&](const json::value& slot) { return slot.at("refusal") == reason.c_str(); });
  });
  ASSERT_TRUE(status.is_object());
  EXPECT_GE(status.at("totals").at("refusals").to_number<int>(), 1);
  ASSERT_TRUE(refused.interrupt(10s).has_value());
}

// Three visits are made in a fixed order: the stylesheet, a form post and the picture. The checks
// by index and the exact metric totals at the end rest on these and on the single replay, so a
// visit added here changes both.
TEST_F(Monitor, VisitsAreShownWithSecretsHiddenAndCanBeReplayedByThePageAlone) {
  TunnelRun run(standin, kDomain);
  run.setEnvironment("QIL_TUNNEL_INSPECT", "0");
  ASSERT_TRUE(startLive(run, 1));
  const int port = awaitMonitor(run);
  ASSERT_NE(port, 0);

  // curl is called directly for the first two visits, as curlVisit takes no further fields and no
  // request body.
  const std::string visitor = "http://127.0.0.1:" + std::to_string(standin.visitorPort());
  const auto get = test::runClient({"curl", "--silent", "--http2-prior-knowledge", "-H", "Authorization: Bearer s3cret",
                                    "-H", "Cookie: session=s3cret", "-H", "X-Trace: 42", visitor + "/style.css?v=1"});
  ASSERT_EQ(get.status, 0);
  EXPECT_EQ(get.out, stylesheet);
  const auto post = test::runClient({"curl", "--silent", "--http1.1", "--data-binary", "name=quill", visitor + "/form"});
  ASSERT_EQ(post.status, 0);
  EXPECT_TRUE(curlVisit("/picture.bin", true).body == picture);

  boost::json::value visits;
  ASSERT_TRUE(run.process().waitUntil(
      [&] {
        // Polled, because curl's return doesn't prove that the program has recorded the visit yet.
        visits = askMonitor(port, "/api/requests").json();
        return visits.is_object() && visits.at("visits").as_array().size() >= 3;
      },
      10s));
  // `list`, `css`, `form` and `large` refer into `visits`, so it must not be assigned again below.
  // The oldest visit comes first.
  const auto& list = visits.at("visits").as_array();
  const auto& css = list.at(0);
  EXPECT_EQ(css.at("method"), "GET");
  EXPECT_EQ(css.at("target"), "/style.css?v=1");
  EXPECT_EQ(css.at("status").to_number<int>(), 200);
  // Only the body counts here: the number equals the stylesheet's size, without the answer's head.
  EXPECT_EQ(css.at("bytesOut").to_number<std::size_t>(), stylesheet.size());
  EXPECT_GE(css.at("ms").to_number<double>(), 0.0);
  EXPECT_EQ(css.at("gateway").as_string().size() > 0, true);
  std::map<std::string, std::string> fields;
  // Each field is a pair of name and value. X-Trace is looked up in lower case, as HTTP/2 carries
  // field names that way.
  for (const auto& field : css.at("requestFields").as_array()) {
    fields[std::string(field.at(0).as_string())] = std::string(field.at(1).as_string());
  }
  // operator[] gives "" for a field that isn't there, so a secret field left out altogether fails
  // too: it must be shown, with its value hidden.
  EXPECT_EQ(fields["authorization"], "(hidden)");
  EXPECT_EQ(fields["cookie"], "(hidden)");
  EXPECT_EQ(fields["x-trace"], "42");
  // The whole text is searched, so the secret may not turn up under another member either.
  EXPECT_EQ(askMonitor(port, "/api/requests").body.find("s3cret"), std::string::npos);
  const auto& form = list.at(1);
  EXPECT_EQ(form.at("method"), "POST");
  EXPECT_EQ(form.at("status").to_number<int>(), 405);
  const auto formId = form.at("id").to_number<std::uint64_t>();
  const auto detail = askMonitor(port, "/api/requests/" + std::to_string(formId)).json();
  ASSERT_TRUE(detail.is_object());
  // The folder answers without reading the body: a body is kept as far as the site read it.
  EXPECT_EQ(detail.at("requestBody").at("text"), "");
  // curl sent the 10 bytes of "name=quill", yet the count is 0 because it covers what was read,
  // not what was sent.
  EXPECT_EQ(detail.at("bytesIn").to_number<int>(), 0);
  EXPECT_EQ(detail.at("answerBody").at("text"), "Only GET and HEAD.\n");
  // Just three visits were made, so an id 100 past the form's belongs to none.
  EXPECT_EQ(askMonitor(port, "/api/requests/" + std::to_string(formId + 100)).status, 404);

  // A file's answer is kept as the server reads it: the stylesheet whole, the picture's first 64 KiB.
  const auto cssDetail = askMonitor(port, "/api/requests/" + std::to_string(css.at("id").to_number<std::uint64_t>())).json();
  EXPECT_EQ(cssDetail.at("answerBody").at("text"), stylesheet.c_str());
  EXPECT_FALSE(cssDetail.at("answerBody").at("truncated").as_bool());
  const auto& large = list.at(2);
  // bytesOut counts the whole picture although only its beginning is kept.
  EXPECT_EQ(large.at("bytesOut").to_number<std::size_t>(), picture.size());
  const auto largeDetail = askMonitor(port, "/api/requests/" + std::to_string(large.at("id").to_number<std::uint64_t>())).json();
  const auto& kept = largeDetail.at("answerBody");
  EXPECT_TRUE(kept.at("truncated").as_bool());
  EXPECT_EQ(kept.at("encoding"), "base64");
  // The size is that of the kept bytes before encoding, 65536, not the longer base64 text.
  EXPECT_EQ(kept.at("size").to_number<std::size_t>(), 64u * 1024);
  const auto decoded = decodeBase64(std::string(kept.at("text").as_string()));
  ASSERT_TRUE(decoded);
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print 64 KiB of binary data.
  EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == picture.substr(0, 64 * 1024));

  // Replay: only a POST with the page's token goes through.
  const std::string token = pageToken(port);
  // pageToken gives "" when the page has no token, which ends the test here rather than in the
  // replay checks.
  ASSERT_EQ(token.size(), 32u);
  const auto cssId = std::to_string(css.at("id").to_number<std::uint64_t>());
  // A missing token and one of the right length that isn't the page's both give 403.
  EXPECT_EQ(askMonitor(port, "/api/replay/" + cssId, {"-X", "POST"}).status, 403);
  EXPECT_EQ(askMonitor(port, "/api/replay/" + cssId, {"-X", "POST", "-H", "X-Monitor-Token: " + std::string(32, '0')}).status, 403);
  // The token alone isn't enough: with the right one, a GET is still turned away for its method.
  EXPECT_EQ(askMonitor(port, "/api/replay/" + cssId, {"-H", "X-Monitor-Token: " + token}).status, 405);
  const auto replayed = askMonitor(port, "/api/replay/" + cssId, {"-X", "POST", "-H", "X-Monitor-Token: " + token});
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  // The answer carries the id of a new visit. Its record is read at once, without polling, so it
  // must be complete when the POST returns.
  const auto newId = replayed.json().at("id").to_number<std::uint64_t>();
  const auto again = askMonitor(port, "/api/requests/" + std::to_string(newId)).json();
  ASSERT_TRUE(again.is_object());
  // The replay is a visit of its own that points back to the one it repeats; the first record
  // stays as it was.
  EXPECT_EQ(again.at("replayOf").to_number<std::uint64_t>(), css.at("id").to_number<std::uint64_t>());
  EXPECT_EQ(again.at("target"), "/style.css?v=1");
  EXPECT_EQ(again.at("status").to_number<int>(), 200);
  EXPECT_EQ(again.at("answerBody").at("text"), stylesheet.c_str());

  // Metrics: strict Prometheus text, counting what happened.
  const auto metrics = askMonitor(port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_TRUE(metrics.field("Content-Type").starts_with("text/plain; version=0.0.4")) << metrics.head;
  std::string fault;
  // `fault` is passed in empty, as the parser requires. A series missing from the map makes at()
  // throw, which fails the test as well.
  const auto series = parsePrometheus(metrics.body, fault);
  EXPECT_TRUE(fault.empty()) << fault << "\n" << metrics.body;
  // One connection at each of two gateways.
  EXPECT_EQ(series.at("quillmere_tunnel_live_connections"), 2);
  // The stylesheet, the picture and the replay make 3, and the form's 405 is the single 4xx. The
  // monitor's own 403, 404 and 405 answers above are not among them.
  EXPECT_EQ(series.at("quillmere_tunnel_requests_total{code=\"2xx\"}"), 3);
  EXPECT_EQ(series.at("quillmere_tunnel_requests_total{code=\"4xx\"}"), 1);
  EXPECT_EQ(series.at("quillmere_tunnel_cycles_total"), 1);
  // Attempts and list fetches get a lower bound, since how many there are depends on how long the
  // test takes.
  EXPECT_GE(series.at("quillmere_tunnel_connect_attempts_total"), 2);
  EXPECT_EQ(series.at("quillmere_tunnel_connect_failures_total"), 0);
  EXPECT_EQ(series.at("quillmere_tunnel_refusals_total"), 0);
  EXPECT_GE(series.at("quillmere_tunnel_list_fetches_total{result=\"ok\"}"), 1);
  EXPECT_EQ(series.at("quillmere_tunnel_list_fetches_total{result=\"error\"}"), 0);
  EXPECT_EQ(series.at("quillmere_tunnel_bytes_total{direction=\"in\"}"), 0);
  // The stylesheet counts twice, for the visit and its replay; the form's answer adds 19 bytes and
  // the picture its full size, not the 64 KiB kept.
  EXPECT_EQ(series.at("quillmere_tunnel_bytes_total{direction=\"out\"}"),
            2 * stylesheet.size() + std::string("Only GET and HEAD.\n").size() + picture.size());

  ASSERT_TRUE(run.interrupt(10s).has_value());
  EXPECT_EQ(run.process().status(), 0);
}

// The domain is never registered here: the monitor has to answer, and to check the Host field,
// whether or not the site is live.
TEST_F(Monitor, ARequestForAnotherHostIsRefusedAndNoAnswerInvitesOtherOrigins) {
  TunnelRun run(standin, kDomain);
  run.setEnvironment("QIL_TUNNEL_INSPECT", "0");
  run.start({kDomain, site.path().string()});
  const int port = awaitMonitor(run);
  ASSERT_NE(port, 0) << run.process().err();
  const std::string own = std::to_string(port);
  struct Case {
    std::string host;
    int status;
  };
  // The name is compared without regard to case but the port exactly. With port 40417, a Host
  // without a port and one with 140417 are both refused, and so are the IPv6 loopback address and
  // "localhost." with its final dot.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + own, 200},       {"localhost:" + own, 200},     {"LocalHost:" + own, 200},
      {"rebound.example:" + own, 403}, {"127.0.0.1", 403},            {"127.0.0.1:1" + own, 403},
      {"[::1]:" + own, 403},           {"localhost." + std::string(":") + own, 403},
  };
  // Five paths with eight hosts make 40 requests. The policy field and the absent
  // Access-Control-Allow-Origin are checked on the 403 answers as well as on the 200s.
  for (const auto& path : {"/", "/api/status", "/api/requests", "/metrics", "/app.js"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " Host: " + c.host);
      const auto answer = askMonitor(port, path, {"-H", "Host: " + c.host, "-H", "Origin: http://rebound.example"});
      EXPECT_EQ(answer.status, c.status);
      EXPECT_TRUE(answer.field("Access-Control-Allow-Origin").empty());
      EXPECT_NE(answer.field("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    }
  }
  const auto page = askMonitor(port, "/");
  EXPECT_EQ(page.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.field("X-Frame-Options"), "DENY");
  // The page loads nothing from anywhere else.
  EXPECT_EQ(page.body.find("http"), std::string::npos) << page.body;
  // A HEAD answer has no body, but its Content-Length must be what a GET would send.
  const auto head = askMonitor(port, "/", {"--head"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.field("Content-Length"), std::to_string(page.body.size()));
  // A known path with a wrong method gives 405, an unknown path 404.
  EXPECT_EQ(askMonitor(port, "/api/status", {"-X", "DELETE"}).status, 405);
  EXPECT_EQ(askMonitor(port, "/nothing").status, 404);
  ASSERT_TRUE(run.interrupt(10s).has_value());
}

// Each value must make the program exit with status 1 after one line on stderr, with nothing on
// standard output.
TEST_F(Monitor, AnAddressOffLoopbackOrAPortInUseEndsTheStartBeforeTheBanner) {
  boost::asio::io_context io;
  // Port 0 takes a free port. The acceptor has to live until the loop is over, as the last case
  // needs its port still in use.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string takenPort = std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string value;
    std::string message;
  };
  // Messages are searched for as parts of the line, so the later cases leave out the advice that
  // the first one checks. The last ends at the colon, because the system's own reason follows it.
  // 70000 is read as a bare port and lies above 65535.
  const std::vector<Case> cases = {
      {"0.0.0.0:4040", "QIL_TUNNEL_INSPECT=\"0.0.0.0:4040\" isn't a loopback address: use PORT, 127.0.0.1:PORT, localhost:PORT or [::1]:PORT"},
      {"192.168.1.20:4040", "QIL_TUNNEL_INSPECT=\"192.168.1.20:4040\" isn't a loopback address"},
      {"[::]:4040", "QIL_TUNNEL_INSPECT=\"[::]:4040\" isn't a loopback address"},
      {"monitor.example:80", "QIL_TUNNEL_INSPECT=\"monitor.example:80\" isn't a loopback address"},
      {"http://127.0.0.1:4040", "QIL_TUNNEL_INSPECT=\"http://127.0.0.1:4040\" isn't a loopback address"},
      {"70000", "QIL_TUNNEL_INSPECT=\"70000\" has no port from 0 to 65535"},
      {takenPort, "QIL_TUNNEL_INSPECT=\"" + takenPort + "\": can't listen on 127.0.0.1:" + takenPort + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TunnelRun run(standin, kDomain);
    run.setEnvironment("QIL_TUNNEL_INSPECT", c.value);
    run.start({kDomain, site.path().string()});
    ASSERT_TRUE(run.process().waitForExit(10s));
    EXPECT_EQ(run.process().status(), 1);
    EXPECT_EQ(run.out(), "");
    const std::string& err = run.process().err();
    // One line feed means one line: the message comes alone, without a usage text or a second
    // error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Nothing was made on disk: the check comes before the settings folder.
    EXPECT_FALSE(std::filesystem::exists(run.home() / "config" / "quillmere-tunnel")) << c.value;
  }

  // Empty is off: no line, no listener.
  TunnelRun off(standin, kDomain);
  off.setEnvironment("QIL_TUNNEL_INSPECT", "");
  off.start({kDomain, site.path().string()});
  // Waiting for this line first gives the check below its meaning: by then the program is past the
  // point where it would have named the monitor.
  ASSERT_TRUE(off.waitForCount(notRegisteredLine(kDomain), 1, 10s)) << off.out();
  EXPECT_EQ(off.process().err().find("monitor"), std::string::npos) << off.process().err();
  ASSERT_TRUE(off.interrupt(10s).has_value());
}

}  // namespace
}  // namespace quill::e2e
