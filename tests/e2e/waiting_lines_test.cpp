// Before the program serves: each reason the list keeps it waiting is told once, and Ctrl+C ends the wait.
#include "end_to_end.hpp"

namespace quill::e2e {
namespace {

// What the list says about the domain when the program starts, and the line that must tell the user so.
struct WaitingCase {
  const char* name;
  // Runs before the program starts and puts the list into the state under test. It returns an
  // assertion result so that a failed setup stops the test with its own message.
  std::function<testing::AssertionResult(const test::StandIn&, const std::string& key)> arrange;
  std::string line;
};

using ListWaiting = EndToEnd;

TEST_F(ListWaiting, EachReasonIsToldAndCtrlCEndsTheWaitAtOnce) {
  const std::string otherKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::vector<WaitingCase> cases = {
      {"not registered", [](const test::StandIn&, const std::string&) { return testing::AssertionSuccess(); },
       notRegisteredLine(kDomain)},
      {"registered in another letter case",
       [](const test::StandIn& standin, const std::string& key) { return standin.registerName("E2E-Site.qil", key); },
       notRegisteredLine(kDomain)},
      {"another computer's key",
       [&](const test::StandIn& standin, const std::string&) { return standin.registerName(kDomain, otherKey); },
       otherKeyLine(kDomain)},
      {"the key without its padding",
       [](const test::StandIn& standin, const std::string& key) {
         // Drops only the last character. The list's key is compared as exact text, so the user is
         // told of another key, not of a match.
         return standin.registerName(kDomain, key.substr(0, key.size() - 1));
       },
       otherKeyLine(kDomain)},
      {"no gateway",
       [](const test::StandIn& standin, const std::string& key) {
         // The domain is registered with the right key first, which leaves the empty gateway list
         // as the only reason to wait. If registering fails, that failure is returned in place of
         // the control command's result.
         auto registered = standin.registerName(kDomain, key);
         return registered ? standin.control("gateways?list=") : registered;
       },
       kNoGatewayLine},
      {"no gateway key",
       [](const test::StandIn& standin, const std::string& key) {
         auto registered = standin.registerName(kDomain, key);
         return registered ? standin.control("qwin?list=") : registered;
       },
       kNoGatewayLine},
      {"the list server fails",
       [](const test::StandIn& standin, const std::string& key) {
         auto registered = standin.registerName(kDomain, key);
         return registered ? standin.control("list?mode=fail&status=503") : registered;
       },
       unreadableLine("the list of domains answered 503")},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    test::StandIn fresh;
    ASSERT_TRUE(fresh.ready()) << fresh.startFailure();
    TunnelRun run(fresh, kDomain);
    // The key has to exist before arrange() runs, since several cases register it or a shortened
    // form of it.
    const std::string key = run.makeKey();
    ASSERT_TRUE(testCase.arrange(fresh, key));
    run.start({kDomain, site.path().string()});

    ASSERT_TRUE(run.waitForCount(testCase.line, 1, 10s)) << run.out() << run.process().err();
    EXPECT_TRUE(run.out().starts_with("Quillmere Tunnel 1.2.0: " + kDomain + " from ")) << run.out();
    EXPECT_NE(run.out().find("\n\n  " + key + "\n\n"), std::string::npos) << run.out();
    // The waiting line must be the last output, after the banner and the key, with one blank line
    // before it.
    EXPECT_TRUE(run.out().ends_with("\n\n" + testCase.line)) << run.out();
    EXPECT_EQ(fresh.status().admitted(), 0);

    // The 30-second pause is cut short: the exit comes long before the next list check.
    const auto took = run.interrupt(10s);
    ASSERT_TRUE(took.has_value()) << "no exit after Ctrl+C while polling";
    EXPECT_LT(*took, 2s);
    EXPECT_EQ(run.process().status(), 0);
    // Counted after the exit, when no further output can come, so a repeat printed while stopping
    // would be caught too.
    EXPECT_EQ(run.countOf(testCase.line), 1) << run.out();
  }
}

}  // namespace
}  // namespace quill::e2e
