// Standard error that nobody reads for a while (a terminal's Ctrl+S, a pager, a full service-log pipe) holds up
// no tunnel connection, and loses no visit line.
#include "end_to_end.hpp"
#include "support/e2e_probe.hpp"

#include <csignal>
#include <memory>

namespace quill::e2e {
namespace {

// As long as the reader's pause the issue had in mind; the visit lines pass a pipe's room within a few seconds.
constexpr auto kPause = 30s;
// The requests and PING of one exchange are all answered within this on a busy machine; a program stuck in a
// write answers none of them, ever.
constexpr auto kExchangeLimit = 3s;
constexpr int kRequestsPerExchange = 4;

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class PausedOutput : public EndToEnd {
 protected:
  // Starts the program with one connection to each gateway, both held for the pipe port, so that this test is
  // the gateways' HTTP/2 client on both; then asks and pings on each while standard error goes unread, and
  // stops the program before reading it.
  void serveWithStandardErrorUnread(TunnelRun& run, const std::vector<std::string>& arguments,
                                    std::chrono::milliseconds startLimit, std::chrono::milliseconds exitLimit) {
    ASSERT_TRUE(standin.control("serve?mode=pipe"));
    ASSERT_TRUE(standin.registerName(kDomain, run.makeKey()));
    run.start(arguments);
    const auto eachGateway = [](int live, int held) {
      return [=](const StandInStatus& status) {
        if (status.gateways.size() != 2) return false;
        for (const auto& gateway : status.gateways) {
          if (gateway.live != live || gateway.held != held) return false;
        }
        return true;
      };
    };
    ASSERT_TRUE(waitForStandIn(run, eachGateway(0, 1), startLimit)) << run.out() << run.process().err();
    std::vector<std::unique_ptr<test::TunnelProbe>> probes;
    for (int i = 0; i < 2; ++i) {
      probes.push_back(std::make_unique<test::TunnelProbe>(standin.pipePort(), kDomain));
      ASSERT_TRUE(probes.back()->connected());
    }
    ASSERT_TRUE(waitForStandIn(run, eachGateway(1, 0))) << "the probes did not take both connections";

    // Long visit lines, one path for each connection: some 250 bytes a line, 8 lines an exchange round.
    const std::string padding(200, 'x');
    const std::vector<std::string> paths = {"/index.html?connection=0&pad=" + padding,
                                            "/index.html?connection=1&pad=" + padding};
    run.process().pauseErr(true);
    const auto pauseEnd = std::chrono::steady_clock::now() + kPause;
    int rounds = 0;
    bool filled = false;
    while (std::chrono::steady_clock::now() < pauseEnd) {
      for (std::size_t i = 0; i < probes.size(); ++i) {
        ASSERT_TRUE(probes[i]->exchange(paths[i], kRequestsPerExchange, kExchangeLimit))
            << "connection " << i << ", round " << rounds << (filled ? ", after the pipe had filled" : "");
      }
      ++rounds;
      filled = filled || run.process().errPipeFull();
      // A tenth of a second between rounds, reading standard output meanwhile.
      run.process().waitUntil([] { return false; }, 100ms);
    }
    // Otherwise the pause held nothing up.
    ASSERT_TRUE(filled) << rounds << " rounds";

    // Ctrl+C while the pipe is still full: the program winds down, then waits to write what it holds, and ends
    // once the pipe is read.
    run.process().sendSignal(SIGINT);
    run.process().waitUntil([] { return false; }, 500ms);
    run.process().pauseErr(false);
    ASSERT_TRUE(run.process().waitForExit(exitLimit));
    EXPECT_EQ(run.process().status(), 0);
    for (std::size_t i = 0; i < probes.size(); ++i) {
      EXPECT_EQ(probes[i]->answered(), rounds * kRequestsPerExchange);
      EXPECT_EQ(occurrences(run.process().err(), " GET " + paths[i] + " 200\n"), probes[i]->answered())
          << "connection " << i;
    }
    EXPECT_EQ(run.process().err().find("dropped"), std::string::npos);
  }
};

TEST_F(PausedOutput, BothTunnelConnectionsKeepAnsweringAndEveryVisitLineComesOnceTheOutputIsRead) {
  TunnelRun run(standin, kDomain);
  serveWithStandardErrorUnread(run, {"-connections", "1", kDomain, site.path().string()}, 10s, 10s);
}

// The Windows program writes its console from threads of its own as well; under Wine its standard error is a pipe
// of this machine.
TEST_F(PausedOutput, TheWindowsProgramKeepsAnsweringToo) {
  if (!std::filesystem::exists(windowsProgram())) GTEST_SKIP() << "no Windows build at " << windowsProgram();
  TunnelRun run(standin, kDomain);
  runUnderWine(run);
  const auto keyFile = run.home() / "config" / "quillmere-tunnel" / (kDomain + ".key");
  // A first start under Wine sets up its prefix, which takes a while.
  serveWithStandardErrorUnread(
      run, {"-connections", "1", "-key", windowsPath(keyFile), kDomain, windowsPath(site.path())}, 90s, 30s);
}

}  // namespace
}  // namespace quill::e2e
