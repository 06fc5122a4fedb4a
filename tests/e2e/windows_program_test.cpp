// The Windows program under Wine, published through the stand-in and visited from this machine, as a Windows
// user's site would be.
#include <filesystem>

#include "end_to_end.hpp"
#include "monitor.hpp"
#include "support/proxy_child_process.hpp"

namespace quill::e2e {
namespace {

// Each test starts the program through startWindowsLive, which returns once both the program and
// the gateways report the connections, and then visits it with this machine's own clients. Only
// the paths handed to the program are in Windows form.
class WindowsProgram : public EndToEnd {
 protected:
  // The skip comes before the base's set-up, so a machine without the Windows build does none of
  // that work, and gtest then leaves out the test body.
  void SetUp() override {
    if (!std::filesystem::exists(windowsProgram())) GTEST_SKIP() << "no Windows build at " << windowsProgram();
    EndToEnd::SetUp();
  }

  // Starts the Windows program through Wine, registered and live with one connection to each gateway. Wine
  // gives every program the prefix's own %AppData%, so the key made beforehand is named with -key.
  testing::AssertionResult startWindowsLive(TunnelRun& run, const std::string& target) {
    runUnderWine(run);
    const std::string key = run.makeKey();
    if (key.empty()) return testing::AssertionFailure() << "no key file made";
    if (auto registered = standin.registerName(kDomain, key); !registered) return registered;
    // Has to match the place where makeKey leaves the file under the run's home; otherwise -key
    // names a file that isn't there.
    const auto keyFile = run.home() / "config" / "quillmere-tunnel" / (kDomain + ".key");
    run.start({"-connections", "1", "-key", windowsPath(keyFile), kDomain, target});
    // A first start under Wine sets up its prefix, which takes a while.
    if (!run.waitForCount(liveLine(kDomain), 1, 90s)) {
      return testing::AssertionFailure() << "no live line; output:\n" << run.out() << run.process().err();
    }
    // The live line is only the program's side; visits start once the gateways count one
    // connection each as well.
    if (!waitForStandIn(run, [&](const StandInStatus& status) { return allLive(status, 1); })) {
      return testing::AssertionFailure() << "the gateways never held a connection each";
    }
    return testing::AssertionSuccess();
  }
};

TEST_F(WindowsProgram, PublishesAFolderAndStopsOnCtrlC) {
  TunnelRun run(standin, kDomain);
  // A folder has to be passed as Wine sees it, while a port, as in the next test, goes as it is.
  ASSERT_TRUE(startWindowsLive(run, windowsPath(site.path())));

  // The banner and status lines are the bytes the Linux program writes: line feeds alone.
  EXPECT_EQ(run.out().find('\r'), std::string::npos);
  EXPECT_NE(run.out().find("the folder " + windowsPath(site.path())), std::string::npos) << run.out();

  const Visit page = curlVisit("/", false);
  EXPECT_EQ(page.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print whole bodies, the picture's bytes
  // among them.
  EXPECT_TRUE(page.body == index);
  const Visit large = curlVisit("/picture.bin", true);
  EXPECT_EQ(large.status, 200);
  EXPECT_TRUE(large.body == picture);
  const Visit nghttp = nghttpVisit("/style.css");
  EXPECT_EQ(nghttp.status, 200);
  EXPECT_TRUE(nghttp.body == stylesheet);
  EXPECT_EQ(curlVisit("/missing.html", true).status, 404);

  // The newline right after 404 also rules out a carriage return on standard error, which the
  // check of standard output above doesn't cover.
  const auto logged = [&] { return run.process().err().find(" GET /missing.html 404\n") != std::string::npos; };
  EXPECT_TRUE(run.process().waitUntil(logged, 10s)) << run.process().err();
  // Wine gets 30 seconds to wind down. The exit status of 0 shows that the program ended by itself
  // on the interrupt rather than being killed by it.
  ASSERT_TRUE(run.interrupt(30s).has_value()) << run.out() << run.process().err();
  EXPECT_EQ(run.process().status(), 0);
}

TEST_F(WindowsProgram, PublishesALocalServer) {
  test::TempFolder served;
  served.write("hello.txt", "from the local server\n");
  const auto port = test::freePort();
  test::ChildProcess server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             served.path().string(), std::to_string(port)});
  // Python needs a moment before it listens; a visit before that would find no server behind the
  // tunnel.
  ASSERT_TRUE(test::waitForPort(port, 10));

  TunnelRun run(standin, kDomain);
  ASSERT_TRUE(startWindowsLive(run, std::to_string(port)));
  EXPECT_NE(run.out().find("http://127.0.0.1:" + std::to_string(port)), std::string::npos) << run.out();

  const Visit visit = curlVisit("/hello.txt", true);
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.body, "from the local server\n");
  const Visit nghttp = nghttpVisit("/hello.txt");
  EXPECT_EQ(nghttp.status, 200);
  ASSERT_TRUE(run.interrupt(30s).has_value()) << run.out() << run.process().err();
  EXPECT_EQ(run.process().status(), 0);
}

TEST_F(WindowsProgram, ItsMonitorAnswersReadyAndStatus) {
  TunnelRun run(standin, kDomain);
  // Port 0 lets the system pick a free one, so parallel runs don't collide; awaitMonitor finds out
  // which it was, with 0 meaning none.
  run.setEnvironment("QIL_TUNNEL_INSPECT", "127.0.0.1:0");
  ASSERT_TRUE(startWindowsLive(run, windowsPath(site.path())));
  const int port = awaitMonitor(run);
  ASSERT_NE(port, 0) << run.process().err();

  const auto ready = askMonitor(port, "/ready");
  EXPECT_EQ(ready.status, 200);
  // Two gateways with one connection each, as -connections 1 asks, make 2.
  EXPECT_EQ(ready.body, "{\"live\":2}");
  EXPECT_EQ(curlVisit("/style.css", true).status, 200);
  // The visit may be counted a little after curl has its answer, so the status is asked for until
  // the 2xx count reaches 1.
  const auto status = statusWhen(run, port, [](const boost::json::value& s) {
    return s.at("totals").at("requests").at("2xx").to_number<int>() >= 1;
  });
  // Fatal, because at() with a key throws on a JSON value that isn't an object.
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.at("phase"), "serving");
  EXPECT_EQ(status.at("totals").at("live").to_number<int>(), 2);
  // The same path answered 200 above, so only the foreign name in Host can bring the 403. A
  // browser sends such a Host when a web page's own name has been made to resolve to 127.0.0.1.
  EXPECT_EQ(askMonitor(port, "/ready", {"-H", "Host: rebound.example:" + std::to_string(port)}).status, 403);
  ASSERT_TRUE(run.interrupt(30s).has_value()) << run.out() << run.process().err();
  EXPECT_EQ(run.process().status(), 0);
}

}  // namespace
}  // namespace quill::e2e
