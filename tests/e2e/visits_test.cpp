// A live site as visitors meet it: through the stand-in's visitor port, over the program's tunnel connections.
#include "end_to_end.hpp"
#include "support/e2e_http.hpp"
#include "support/proxy_child_process.hpp"

namespace quill::e2e {
namespace {

using Visits = EndToEnd;

TEST_F(Visits, AFolderIsServedToCurlAndNghttpOverEveryHttpVersion) {
  TunnelRun run(standin, kDomain);
  ASSERT_TRUE(startLive(run));

  struct Case {
    const char* name;
    std::function<Visit()> visit;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"curl, HTTP/1.1, the only live domain", [&] { return curlVisit("/", false); }, index, 200},
      {"curl, HTTP/2, the domain's own name", [&] { return curlVisit("/style.css", true, kDomain); }, stylesheet, 200},
      {"curl, HTTP/1.1, the .localhost form", [&] { return curlVisit("/picture.bin", false, kDomain + ".localhost"); },
       picture, 200},
      {"curl, HTTP/2, a file larger than every window", [&] { return curlVisit("/picture.bin", true); }, picture, 200},
      {"nghttp, a page", [&] { return nghttpVisit("/index.html"); }, index, 200},
      {"nghttp, a large file", [&] { return nghttpVisit("/picture.bin"); }, picture, 200},
      {"curl, a missing file", [&] { return curlVisit("/missing.html", true); }, "", 404},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const Visit visit = testCase.visit();
    EXPECT_EQ(visit.status, testCase.status);
    if (testCase.status == 200) {
      EXPECT_EQ(visit.body.size(), testCase.body.size());
      // The size check before this gives a readable failure for a truncated file. This comparison
      // is a plain boolean so that a mismatch does not print the whole picture into the test
      // output.
      EXPECT_TRUE(visit.body == testCase.body);
    }
  }

  // Each visit leaves one line in the visit log, with its method, path and status.
  const auto logged = [&] {
    // Read anew on each poll, because a visitor can hold its complete answer before the log line
    // has reached this process.
    const auto& err = run.process().err();
    return err.find(" GET /style.css 200\n") != std::string::npos &&
           err.find(" GET /missing.html 404\n") != std::string::npos;
  };
  EXPECT_TRUE(run.process().waitUntil(logged, 5s)) << run.process().err();
  ASSERT_TRUE(run.interrupt(10s).has_value());
  EXPECT_EQ(run.process().status(), 0);
}

// Here the target given to the program is a port number instead of a folder, so the answers come
// from Python's file server and must pass through unaltered, its 404 included.
TEST_F(Visits, ALocalServerIsProxiedWithItsAnswersUnchanged) {
  test::TempFolder served;
  served.write("hello.txt", "from the local server\n");
  served.write("sub/data.bin", picture);
  const auto port = test::freePort();
  test::ChildProcess server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             served.path().string(), std::to_string(port)});
  // The Python process needs a moment to start listening. Without this wait an early visit could
  // fail because nothing answers on the port yet.
  ASSERT_TRUE(test::waitForPort(port, 10));

  TunnelRun run(standin, kDomain);
  ASSERT_TRUE(startLive(run, 1, {std::to_string(port)}));
  EXPECT_NE(run.out().find(kDomain + " from http://127.0.0.1:" + std::to_string(port)), std::string::npos) << run.out();

  const Visit small = curlVisit("/hello.txt", false);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "from the local server\n");
  const Visit large = nghttpVisit("/sub/data.bin");
  EXPECT_EQ(large.status, 200);
  EXPECT_TRUE(large.body == picture) << "got " << large.body.size() << " bytes";
  const Visit missing = curlVisit("/nothing-here", true);
  EXPECT_EQ(missing.status, 404);

  EXPECT_TRUE(run.process().waitUntil(
      [&] { return run.process().err().find(" GET /nothing-here 404\n") != std::string::npos; }, 5s))
      << run.process().err();
  ASSERT_TRUE(run.interrupt(10s).has_value());
  EXPECT_EQ(run.process().status(), 0);
}

// The fault is set before the program starts, so the first connection already meets the refusal
// and the live line must not appear at all.
TEST_F(Visits, AGatewaysRefusalIsToldAndEachNewCycleMeetsItAgainWithoutAPause) {
  const std::string reason = "the domain is paused by its owner";
  ASSERT_TRUE(standin.control("fault?mode=refuse&reason=" + test::percentEncoded(reason)));
  TunnelRun run(standin, kDomain);
  // Registering first matters: with the domain missing from the list, the program would wait there
  // and not reach a gateway that could refuse it.
  ASSERT_TRUE(standin.registerName(kDomain, run.makeKey()));
  run.start({kDomain, site.path().string()});

  // Each cycle ends at its first refusal and the next one starts at once, so a second line comes quickly.
  ASSERT_TRUE(run.waitForCount(refusalLine(reason), 2, 10s)) << run.out();
  EXPECT_EQ(run.countOf(liveLine(kDomain)), 0);
  EXPECT_GE(standin.status().refused(), 2);

  const auto took = run.interrupt(10s);
  ASSERT_TRUE(took.has_value());
  EXPECT_LT(*took, 2s);
  EXPECT_EQ(run.process().status(), 0);
}

TEST_F(Visits, ADroppedTunnelIsToldOnceAndTheSiteGoesLiveAgain) {
  TunnelRun run(standin, kDomain);
  ASSERT_TRUE(startLive(run));
  // Taken before the drop, because allLive() alone could still be true of the old connections. If
  // 4 were admitted so far, the wait below needs a count of 6 as well as two live connections at
  // each gateway.
  const int admitted = standin.status().admitted();

  // One gateway's connections dropping leaves the other gateway's live: nothing to tell.
  ASSERT_TRUE(standin.control("drop?gateway=0"));
  ASSERT_TRUE(waitForStandIn(
      run, [&](const StandInStatus& status) { return status.admitted() >= admitted + 2 && allLive(status, 2); }));
  EXPECT_EQ(run.countOf(kDroppedLine), 0) << run.out();
  EXPECT_EQ(run.countOf(liveLine(kDomain)), 1) << run.out();

  ASSERT_TRUE(standin.control("drop"));
  ASSERT_TRUE(run.waitForCount(kDroppedLine, 1, 10s)) << run.out();
  ASSERT_TRUE(run.waitForCount(liveLine(kDomain), 2, 10s)) << run.out();
  EXPECT_EQ(run.countOf(kDroppedLine), 1) << run.out();
  // The counts above cannot show the order. This pins it: live, dropped, live again, with no other
  // line in between.
  EXPECT_TRUE(run.out().ends_with(liveLine(kDomain) + kDroppedLine + liveLine(kDomain))) << run.out();
  // The live line can come before all connections are back, so the visit waits until both gateways
  // hold two again.
  ASSERT_TRUE(waitForStandIn(run, [](const StandInStatus& status) { return allLive(status, 2); }));
  EXPECT_EQ(curlVisit("/style.css", true).body, stylesheet);

  ASSERT_TRUE(run.interrupt(10s).has_value());
  EXPECT_EQ(run.process().status(), 0);
}

}  // namespace
}  // namespace quill::e2e
