// Many serving cycles and reconnections leave no connection and no file descriptor behind.
#include "end_to_end.hpp"

namespace quill::e2e {
namespace {

using Resources = EndToEnd;

TEST_F(Resources, CyclesAndDropsLeaveNoConnectionOrDescriptorBehind) {
  TunnelRun run(standin, kDomain);
  run.setEnvironment("QIL_TUNNEL_LIST_SECONDS", "1");
  ASSERT_TRUE(startLive(run));
  ASSERT_EQ(curlVisit("/picture.bin", true).body.size(), picture.size());
  const int baseline = run.openFiles();
  ASSERT_GT(baseline, 0);

  // Each round ends a cycle (the gateways' order changes), serves visits, and drops every connection once.
  const std::vector<std::string> orders = {"gateways?list=" + standin.gateways()[1] + "," + standin.gateways()[0],
                                           "gateways?reset=1"};
  int lives = 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(standin.control(orders[round % 2]));
    ASSERT_TRUE(run.waitForCount(liveLine(kDomain), ++lives, 10s)) << run.out();
    ASSERT_TRUE(waitForStandIn(run, [](const StandInStatus& status) { return allLive(status, 2); }));
    EXPECT_EQ(curlVisit("/picture.bin", true).body.size(), picture.size());
    EXPECT_EQ(nghttpVisit("/index.html").body, index);
    EXPECT_EQ(curlVisit("/missing", false).status, 404);

    ASSERT_TRUE(standin.control("drop"));
    ASSERT_TRUE(run.waitForCount(liveLine(kDomain), ++lives, 10s)) << run.out();
    ASSERT_TRUE(waitForStandIn(run, [](const StandInStatus& status) { return allLive(status, 2); }));
  }

  // The list watcher may hold its fetch's connection for a moment; beyond that nothing may stay open.
  EXPECT_TRUE(run.process().waitUntil([&] { return run.openFiles() <= baseline; }, 5s))
      << run.openFiles() << " open files, " << baseline << " after the first start";
  const auto status = standin.status();
  EXPECT_EQ(status.live(), 4);
  EXPECT_EQ(status.domains.at(kDomain), 4);

  ASSERT_TRUE(run.interrupt(10s).has_value());
  EXPECT_EQ(run.process().status(), 0);
}

}  // namespace
}  // namespace quill::e2e
