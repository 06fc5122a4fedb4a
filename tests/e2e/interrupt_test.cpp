// Ctrl+C in each state of the program: it ends with status 0, promptly, and leaves nothing open at the gateways.
#include "end_to_end.hpp"

namespace quill::e2e {
namespace {

using Interrupt = EndToEnd;

TEST_F(Interrupt, WhileServingEndsEveryConnectionAtOnce) {
  TunnelRun run(standin, kDomain);
  ASSERT_TRUE(startLive(run));

  const auto took = run.interrupt(10s);
  ASSERT_TRUE(took.has_value()) << "no exit after Ctrl+C while serving";
  EXPECT_LT(*took, 2s);
  EXPECT_EQ(run.process().status(), 0);
  EXPECT_EQ(run.countOf(kDroppedLine), 0) << run.out();
  EXPECT_TRUE(waitForStandIn(
      run, [](const StandInStatus& status) { return status.live() == 0; }, 5s));
}

TEST_F(Interrupt, WhileAListFetchHangsWaitsNoLongerThanTheFetchsTimeLimit) {
  ASSERT_TRUE(standin.control("list?mode=hang"));
  TunnelRun run(standin, kDomain);
  ASSERT_TRUE(standin.registerName(kDomain, run.makeKey()));
  run.start({kDomain, site.path().string()});
  ASSERT_TRUE(run.waitForCount("\n\n  ", 1, 10s)) << run.out() << run.process().err();
  ASSERT_TRUE(waitForStandIn(run, [](const StandInStatus& status) { return status.listRequests >= 1; }));

  // The fetch in progress is not cut short; it ends within its 20-second limit and then the program does.
  const auto took = run.interrupt(25s);
  ASSERT_TRUE(took.has_value()) << "no exit after Ctrl+C during a hanging list fetch";
  EXPECT_LE(*took, 21s);
  EXPECT_EQ(run.process().status(), 0);
  EXPECT_EQ(run.countOf(liveLine(kDomain)), 0) << run.out();
  RecordProperty("exit_after_ctrl_c_ms", static_cast<int>(took->count()));
}

}  // namespace
}  // namespace quill::e2e
