// A running site and a list that changes under it: what ends the serving cycle and what leaves it alone.
#include "end_to_end.hpp"
#include "support/e2e_http.hpp"

namespace quill::e2e {
namespace {

// A change made at the list while the site is live, and what the user must see after it.
struct ListChange {
  const char* name;
  // The control command that makes the change, given the stand-in and this computer's key text.
  std::function<std::string(const test::StandIn&, const std::string& key)> command;
  bool endsCycle;
  std::string lineAfter;  // the status line that shows the cycle ended (when it does)
};

using ListChanges = EndToEnd;

TEST_F(ListChanges, OnlyTheDomainsKeyTheGatewaysAndTheirKeysEndTheCycle) {
  const std::string otherKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string live = liveLine(kDomain);
  const std::vector<ListChange> cases = {
      {"the domain names another key",
       [&](const test::StandIn&, const std::string&) {
         return "name?domain=" + kDomain + "&tunnel=" + test::percentEncoded(otherKey);
       },
       true, otherKeyLine(kDomain)},
      {"the domain is removed",
       [](const test::StandIn&, const std::string&) { return "name?domain=" + kDomain + "&remove=1"; }, true,
       notRegisteredLine(kDomain)},
      {"the same gateways in another order",
       [](const test::StandIn& standin, const std::string&) {
         return "gateways?list=" + standin.gateways()[1] + "," + standin.gateways()[0];
       },
       true, live},
      {"one gateway fewer",
       [](const test::StandIn& standin, const std::string&) { return "gateways?list=" + standin.gateways()[0]; }, true,
       live},
      {"a second gateway key after the first",
       [&](const test::StandIn& standin, const std::string&) {
         const auto keys = standin.listedGatewayKeys();
         return "qwin?list=" + test::percentEncoded(keys.empty() ? "" : keys.front()) + "," +
                test::percentEncoded(otherKey);
       },
       true, live},
      {"the gateways take a new key",
       [](const test::StandIn&, const std::string&) { return std::string("rotate-key"); }, true, live},
      {"hosted changes",
       [](const test::StandIn&, const std::string& key) {
         return "name?domain=" + kDomain + "&tunnel=" + test::percentEncoded(key) + "&hosted=true";
       },
       false, ""},
      {"another domain is registered",
       [&](const test::StandIn&, const std::string&) {
         return "name?domain=someone-else.qil&tunnel=" + test::percentEncoded(otherKey);
       },
       false, ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    test::StandIn fresh;
    ASSERT_TRUE(fresh.ready()) << fresh.startFailure();
    TunnelRun run(fresh, kDomain);
    const std::string key = run.makeKey();
    ASSERT_TRUE(fresh.registerName(kDomain, key));
    run.setEnvironment("QIL_TUNNEL_LIST_SECONDS", "1");
    run.start({"-connections", "1", kDomain, site.path().string()});
    ASSERT_TRUE(run.waitForCount(liveLine(kDomain), 1, 10s)) << run.out() << run.process().err();
    ASSERT_TRUE(run.process().waitUntil([&] { return allLive(fresh.status(), 1); }, 10s));

    const std::string command = testCase.command(fresh, key);
    const auto before = fresh.status();
    ASSERT_TRUE(fresh.control(command));

    if (testCase.endsCycle) {
      // A new cycle tells the live line again; a list that no longer names this computer, its waiting line.
      const int expected = testCase.lineAfter == live ? 2 : 1;
      EXPECT_TRUE(run.waitForCount(testCase.lineAfter, expected, 10s)) << run.out();
    } else {
      // Two checks of the list after the change, and the cycle is still the one that began with the start.
      ASSERT_TRUE(run.process().waitUntil([&] { return fresh.status().listRequests >= before.listRequests + 2; }, 10s));
      const auto after = fresh.status();
      EXPECT_EQ(after.admitted(), before.admitted());
      EXPECT_TRUE(allLive(after, 1));
      EXPECT_EQ(run.countOf(liveLine(kDomain)), 1) << run.out();
    }
    EXPECT_EQ(run.countOf(kDroppedLine), 0) << run.out();
    ASSERT_TRUE(run.interrupt(10s).has_value());
    EXPECT_EQ(run.process().status(), 0);
  }
}

}  // namespace
}  // namespace quill::e2e
