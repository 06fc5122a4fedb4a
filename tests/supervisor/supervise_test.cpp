/*
 * Runs supervise on an io_context with its surroundings replaced: the list comes from a scripted
 * queue, a serving cycle only notes what it was given, and printed lines are collected. Each test
 * fills the script, chooses a pause that is either negligible or far too long to sit out, and runs
 * the loop until supervise returns or a limit passes. The shared context is what ends the loop,
 * cancelled by the last scripted fetch, by a timed action or by Ctrl+C. The checks then compare
 * the lines, the served lists and the number of fetches with what the script should lead to.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "base/base64.hpp"
#include "base/defaults.hpp"
#include "platform/interrupt.hpp"
#include "support/environment.hpp"

namespace quill::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDomain = "example.tld";
// 32 bytes encode to 44 characters, the last of them one '=' of padding, so substr(0, 43) gives
// the key without it.
const std::string kKey = encodeBase64(Bytes(32, 7));
const std::string kOtherKey = encodeBase64(Bytes(32, 8));
const std::string kRegistry(kRegistrySite);

const std::string kNotRegistered = "example.tld isn't on the Quillmere web. Register it at " + kRegistry + " first.";
const std::string kWaiting =
    "Waiting for example.tld to be set to this computer. On the domain's page at " + kRegistry +
    ", under\n\"Your own computer\", paste the key above. This starts by itself once it's done.";
const std::string kNoGateway = "The list of domains names no gateway. Trying again soon.";
std::string unreadable(const std::string& reason) {
  return "Can't read the list of domains (" + reason + "). Trying again every 30 seconds.";
}

// An empty `domain` leaves the domain out. The entry for another name is there either way, so a
// missing domain is never tested with a list of no names.
zone::Zone listNaming(const std::string& domain, const std::string& tunnel,
                      std::vector<std::string> gateways = {"gw1.example:443", "gw2.example:443"},
                      std::vector<std::string> qwin = {"cXdpbg=="}) {
  zone::Zone zone;
  zone.Gateways = std::move(gateways);
  zone.QWIN = std::move(qwin);
  zone.Names["someone.else"] = {true, kOtherKey};
  if (!domain.empty()) zone.Names[domain] = {false, tunnel};
  return zone;
}

// One scripted answer of the stand-in list server, after a delay that the run context does not cut short.
struct Fetch {
  Result<zone::Zone> result;
  Clock::duration delay = 0ms;
};

class Supervisor : public testing::Test {
 protected:
  // The loop with a scripted list, a serving cycle that ends at once, and printed lines collected.
  // Unless `cancelAfterScript` is false, the context is cancelled with the last scripted fetch.
  Supervision supervision(Clock::duration pause, bool cancelAfterScript = true) {
    Supervision parts;
    parts.fetch = [this, cancelAfterScript]() -> Task<Result<zone::Zone>> {
      fetchTimes.push_back(Clock::now());
      // The script must hold an entry for each fetch the loop makes, as front() needs a non-empty
      // queue. Either the cancellation with the last entry or a long pause keeps a further fetch
      // from coming.
      Fetch next = script.front();
      script.pop_front();
      if (next.delay > 0ms) {
        asio::steady_timer timer(io, next.delay);
        co_await timer.async_wait(useTask);
      }
      // Cancelled before the result is returned, so the loop meets the last answer with its
      // context already cancelled and must still handle it.
      if (script.empty() && cancelAfterScript) context->cancel();
      co_return next.result;
    };
    parts.serve = [this](zone::Zone zone, LiveCount& liveCount) -> Task<> {
      served.push_back(std::move(zone));
      // The address is kept only to compare the cycles' counters with each other.
      counters.push_back(&liveCount);
      EXPECT_EQ(liveCount.load(), 0);
      co_return;
    };
    parts.print = [this](std::string_view line) { lines.emplace_back(line); };
    parts.pause = pause;
    return parts;
  }

  // Runs the loop until it returns; false if it is still running after `limit`.
  bool runLoop(Supervision parts, Clock::duration limit = 10s) {
    bool ended = false;
    asio::co_spawn(io, supervise(context, kDomain, kKey, std::move(parts)), [&](std::exception_ptr failure) {
      EXPECT_FALSE(failure);
      ended = true;
    });
    // Also until every action set with `at` has happened; a watched signal alone keeps the io_context busy.
    const auto deadline = Clock::now() + limit;
    while ((!ended || pendingActions > 0) && Clock::now() < deadline) io.run_one_until(deadline);
    return ended;
  }

  // The handler holds the timer through the shared pointer, since a timer destroyed on return
  // would cancel its wait. The count falls only after the action has run, which keeps runLoop
  // going until then.
  void at(Clock::duration delay, std::function<void()> action) {
    ++pendingActions;
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([this, timer, action = std::move(action)](boost::system::error_code) {
      action();
      --pendingActions;
    });
  }

  // Declared first and so destroyed last, after the context made from its executor.
  asio::io_context io;
  CancelContext::Ptr context = CancelContext::root(io.get_executor());
  std::deque<Fetch> script;
  std::vector<Clock::time_point> fetchTimes;
  std::vector<zone::Zone> served;
  std::vector<LiveCount*> counters;
  std::vector<std::string> lines;
  int pendingActions = 0;
};

TEST_F(Supervisor, TellsEachChangeOnceAndNeverServesAnIncompleteList) {
  script = {
      {Error("list server down")},
      {Error("list server down")},
      {Error("list server busy")},
      {listNaming("", "")},
      {listNaming("", "")},
      {listNaming(kDomain, kOtherKey)},
      {listNaming("", "")},
      {listNaming(kDomain, kKey.substr(0, 43))},      // the key without its padding is another key
      {listNaming("Example.tld", kKey)},              // the lookup is exact, the domain lower case
      {listNaming(kDomain, kKey, {"gw"}, {})},        // no gateway key
      {listNaming(kDomain, kKey, {}, {"cXdpbg=="})},  // no gateway: the same line, not told again
      {Error("list server down")},
  };
  ASSERT_TRUE(runLoop(supervision(1ms)));
  // Twelve fetches give nine lines: the second, fifth and eleventh repeat the message before them
  // and stay silent. The last error is told again because other lines came since.
  const std::vector<std::string> expected = {
      unreadable("list server down"),
      unreadable("list server busy"),
      kNotRegistered,
      kWaiting,
      kNotRegistered,
      kWaiting,
      kNotRegistered,
      kNoGateway,
      unreadable("list server down"),
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(served.empty());
  EXPECT_EQ(fetchTimes.size(), 12u);
}

TEST_F(Supervisor, FetchesAgainAtOnceWhenACycleEnds) {
  // With an hour's pause, the loop can only end in time if no cycle is followed by one.
  script = {{listNaming(kDomain, kKey)}, {listNaming(kDomain, kKey, {"gw3"})}, {listNaming(kDomain, kOtherKey)}};
  ASSERT_TRUE(runLoop(supervision(1h)));
  // An ASSERT, since the second entries of served and counters are read below.
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0], listNaming(kDomain, kKey));
  EXPECT_EQ(served[1].Gateways, std::vector<std::string>{"gw3"});
  EXPECT_EQ(counters[0], counters[1]);  // one live counter for the whole run
  EXPECT_EQ(lines, std::vector<std::string>{kWaiting});
}

TEST_F(Supervisor, TellsTheFirstLineAfterACycleEvenIfItRepeatsTheLastBeforeIt) {
  script = {{listNaming(kDomain, kOtherKey)}, {listNaming(kDomain, kKey)},
            {listNaming(kDomain, kOtherKey)}, {listNaming(kDomain, kOtherKey)},
            {listNaming(kDomain, kKey)},      {Error("gone")},
            {listNaming(kDomain, kKey)},      {Error("gone")}};
  ASSERT_TRUE(runLoop(supervision(1ms)));
  EXPECT_EQ(served.size(), 3u);
  // The third list tells kWaiting again because a cycle came between, while the fourth follows it
  // directly and is silent. In the same way the cycle between the two "gone" errors makes both of
  // them told.
  const std::vector<std::string> expected = {kWaiting, kWaiting, unreadable("gone"), unreadable("gone")};
  EXPECT_EQ(lines, expected);
}

TEST_F(Supervisor, CancellationCutsThePauseShort) {
  script = {{Error("down")}};
  // At 20 ms the loop is in its hour's pause after the failed fetch. If cancelling didn't cut that
  // short, runLoop would give up after 5 seconds and return false.
  at(20ms, [this] { context->cancel(); });
  const auto started = Clock::now();
  ASSERT_TRUE(runLoop(supervision(1h, false), 5s));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(lines, std::vector<std::string>{unreadable("down")});
  EXPECT_EQ(fetchTimes.size(), 1u);
}

TEST_F(Supervisor, AFetchInProgressEndsAndIsHandledAfterCancellation) {
  struct Case {
    const char* name;
    zone::Zone list;
    std::size_t cycles;
    std::size_t lineCount;
  };
  // A list without the domain gives one line and no cycle; one with this computer's key gives one
  // cycle and no line.
  const Case cases[] = {{"not registered", listNaming("", ""), 0, 1}, {"served", listNaming(kDomain, kKey), 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An io_context that has run out of work stays stopped and would run nothing in the next case
    // without this. The context is new too, because the case before left it cancelled.
    io.restart();
    context = CancelContext::root(io.get_executor());
    served.clear();
    lines.clear();
    fetchTimes.clear();
    script = {{c.list, 150ms}};
    at(20ms, [this] { context->cancel(); });
    const auto started = Clock::now();
    ASSERT_TRUE(runLoop(supervision(1h, false), 5s));
    // The cancellation came at 20 ms, so a run of at least 150 ms shows that the loop waited for
    // the fetch instead of dropping it.
    EXPECT_GE(Clock::now() - started, 150ms);
    EXPECT_EQ(fetchTimes.size(), 1u);
    EXPECT_EQ(served.size(), c.cycles);
    EXPECT_EQ(lines.size(), c.lineCount);
  }
}

TEST_F(Supervisor, CtrlCEndsTheLoopWhilePollingAndWhileAFetchHangs) {
  struct Case {
    const char* name;
    Clock::duration fetchTime;
  };
  // With 0 ms the fetch has failed before the first Ctrl+C at 20 ms, which then meets the pause;
  // with 200 ms both presses fall within the fetch.
  const Case cases[] = {{"polling", 0ms}, {"fetch hanging", 200ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io.restart();
    context = CancelContext::root(io.get_executor());
    lines.clear();
    script = {{Error("unreachable"), c.fetchTime}};
    // Lives inside the loop body, so each case watches for its own context and the watch is gone
    // before the next context is made.
    platform::InterruptWatch interrupt(io.get_executor(), context);
    at(20ms, [] { test::pressCtrlC(); });
    // A second Ctrl+C during the wind-down is absorbed: the test process lives on.
    at(40ms, [] { test::pressCtrlC(); });
    const auto started = Clock::now();
    ASSERT_TRUE(runLoop(supervision(1h, false), 5s));
    EXPECT_TRUE(context->cancelled());
    EXPECT_GE(Clock::now() - started, c.fetchTime);
    EXPECT_EQ(lines, std::vector<std::string>{unreadable("unreachable")});
  }
}

}  // namespace
}  // namespace quill::app
