#include "monitor/state.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <vector>

namespace quill::monitor {
namespace {

using namespace std::chrono_literals;

zone::Zone twoGateways() {
  zone::Zone zone;
  zone.Gateways = {"gw-a.example", "gw-b.example"};
  zone.QWIN = {"key"};
  zone.Names["site.qil"] = zone::NameEntry{false, "tunnel"};
  return zone;
}

// A clock the test moves by hand, from a fixed start.
struct TestClock {
  WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
};

using Step = std::function<void(State&, TestClock&)>;

Step fetching() { return [](State& s, TestClock&) { s.listFetching(); }; }
Step fetched() { return [](State& s, TestClock&) { s.listFetched(twoGateways()); }; }
Step fetchFailed(const char* why) { return [why](State& s, TestClock&) { s.listFetched(Error(why)); }; }
Step waits(WaitReason reason) { return [reason](State& s, TestClock&) { s.waiting("the line", reason, 30s); }; }
Step cycle() { return [](State& s, TestClock&) { s.cycleStarted(twoGateways(), 2, 600s); }; }
Step ends() { return [](State& s, TestClock&) { s.cycleEnded(); }; }
Step dials(std::size_t slot) { return [slot](State& s, TestClock&) { s.slotDialling(slot); }; }
Step step(std::size_t slot, ConnectStep what) { return [slot, what](State& s, TestClock&) { s.slotStep(slot, what); }; }
Step live(std::size_t slot) { return [slot](State& s, TestClock&) { s.slotLive(slot); }; }
Step fails(std::size_t slot, const char* why) {
  return [slot, why](State& s, TestClock&) { s.slotFailed(slot, Error(why), 4s); };
}
Step refused(std::size_t slot) { return [slot](State& s, TestClock&) { s.slotRefused(slot, "paused by its owner"); }; }
Step dropped(std::size_t slot) { return [slot](State& s, TestClock&) { s.slotEnded(slot, true); }; }
Step after(std::chrono::seconds span) { return [span](State&, TestClock& clock) { clock.now += span; }; }
Step visit(int status) {
  return [status](State& s, TestClock&) { s.visited(VisitFigures{status, 2000us, 10, 100}); };
}

TEST(MonitorState, EventSequencesGiveTheStatusTheyShould) {
  using P = State::Phase;
  using S = State::SlotPhase;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    P phase;
    int live;
    std::vector<S> slots;
    const char* reason;     // the waiting reason's name, or nullptr when not waiting
    const char* lastError;  // slot 0's last hidden error, or nullptr for none
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, P::starting, 0, {}, nullptr, nullptr},
      {"the first fetch", {fetching()}, P::fetching, 0, {}, nullptr, nullptr},
      {"a list that can't be read", {fetching(), fetchFailed("no route"), waits(WaitReason::listUnreadable)},
       P::waiting, 0, {}, "list-unreadable", nullptr},
      {"not on the web", {fetching(), fetched(), waits(WaitReason::notOnTheWeb)}, P::waiting, 0, {}, "not-on-the-web", nullptr},
      {"another key", {fetching(), fetched(), waits(WaitReason::anotherKey)}, P::waiting, 0, {}, "another-key", nullptr},
      {"a cycle starts: every slot dials", {fetching(), fetched(), cycle()}, P::serving, 0,
       {S::dialling, S::dialling, S::dialling, S::dialling}, nullptr, nullptr},
      {"two slots live, one silent gateway",
       {cycle(), dials(0), dials(2), live(2), fails(0, "read: i/o timeout"), dials(3), live(3)}, P::serving, 2,
       {S::backingOff, S::dialling, S::live, S::live}, nullptr, "read: i/o timeout"},
      {"an attempt goes through its steps",
       {cycle(), dials(0), step(0, ConnectStep::handshaking), dials(1), step(1, ConnectStep::handshaking),
        step(1, ConnectStep::admitting)},
       P::serving, 0, {S::handshaking, S::admitting, S::dialling, S::dialling}, nullptr, nullptr},
      {"the last error stays while the slot dials again", {cycle(), dials(0), fails(0, "connection refused"), dials(0)},
       P::serving, 0, {S::dialling, S::dialling, S::dialling, S::dialling}, nullptr, "connection refused"},
      {"a drop", {cycle(), dials(0), live(0), dropped(0)}, P::serving, 0,
       {S::pausing, S::dialling, S::dialling, S::dialling}, nullptr, nullptr},
      {"a refusal ends the cycle and stays shown", {cycle(), dials(1), refused(1), ends()}, P::fetching, 0,
       {S::stopped, S::refused, S::stopped, S::stopped}, nullptr, nullptr},
      {"a cycle that ends with connections live counts none live",
       {cycle(), dials(0), live(0), dials(1), live(1), ends()}, P::fetching, 0,
       {S::stopped, S::stopped, S::stopped, S::stopped}, nullptr, nullptr},
      {"after the cycle, waiting again", {cycle(), live(0), ends(), fetching(), fetched(), waits(WaitReason::anotherKey)},
       P::waiting, 0, {S::stopped, S::stopped, S::stopped, S::stopped}, "another-key", nullptr},
      {"the watcher's fetch leaves the cycle serving", {cycle(), live(0), fetching(), fetched()}, P::serving, 1,
       {S::live, S::dialling, S::dialling, S::dialling}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    State state([&clock] { return clock.now; });
    for (const auto& step : c.steps) step(state, clock);
    EXPECT_EQ(state.phase(), c.phase);
    EXPECT_EQ(state.live(), c.live);
    std::vector<S> slots;
    for (const auto& slot : state.slots()) slots.push_back(slot.phase);
    EXPECT_EQ(slots, c.slots);

    const auto status = state.status();
    EXPECT_EQ(status.at("phase").as_string(), phaseName(c.phase));
    EXPECT_EQ(status.at("totals").at("live").to_number<int>(), c.live);
    if (c.reason) {
      EXPECT_EQ(status.at("waiting").at("reason").as_string(), c.reason);
      EXPECT_EQ(status.at("waiting").at("line").as_string(), "the line");
    } else {
      EXPECT_TRUE(status.at("waiting").is_null());
    }
    if (c.lastError) {
      EXPECT_EQ(status.at("slots").at(0).at("lastError").as_string(), c.lastError);
    } else if (!slots.empty()) {
      EXPECT_TRUE(status.at("slots").at(0).at("lastError").is_null());
    }
  }
}

TEST(MonitorState, TimesAndCountsFollowTheEvents) {
  TestClock clock;
  State state([&clock] { return clock.now; });
  const auto start = epochMillis(clock.now);
  for (const auto& step : {fetching(), fetchFailed("list: no route"), waits(WaitReason::listUnreadable), after(30s),
                           fetching(), fetched(), cycle(), dials(0), fails(0, "dial tcp: connection refused"),
                           after(1s), dials(1), refused(1), ends(), fetching(), fetched(), cycle(), dials(0), live(0),
                           visit(200), visit(204), visit(404), visit(502), after(2s), visit(301), dropped(0)}) {
    step(state, clock);
  }
  const auto status = state.status();
  const auto& totals = status.at("totals");
  EXPECT_EQ(totals.at("cycles").to_number<int>(), 2);
  EXPECT_EQ(totals.at("connectAttempts").to_number<int>(), 3);
  EXPECT_EQ(totals.at("connectFailures").to_number<int>(), 1);
  EXPECT_EQ(totals.at("refusals").to_number<int>(), 1);
  EXPECT_EQ(totals.at("drops").to_number<int>(), 1);
  EXPECT_EQ(totals.at("listFetchesOk").to_number<int>(), 2);
  EXPECT_EQ(totals.at("listFetchesError").to_number<int>(), 1);
  EXPECT_EQ(totals.at("bytesIn").to_number<int>(), 50);
  EXPECT_EQ(totals.at("bytesOut").to_number<int>(), 500);
  const auto& requests = totals.at("requests");
  EXPECT_EQ(requests.at("2xx").to_number<int>(), 2);
  EXPECT_EQ(requests.at("3xx").to_number<int>(), 1);
  EXPECT_EQ(requests.at("4xx").to_number<int>(), 1);
  EXPECT_EQ(requests.at("5xx").to_number<int>(), 1);

  // The list: the last fetch with its version, the next one a list interval after the cycle started.
  const auto& list = status.at("list");
  EXPECT_TRUE(list.at("lastFetch").at("ok").as_bool());
  EXPECT_EQ(list.at("lastFetch").at("version").as_string().size(), 16u);
  EXPECT_EQ(list.at("nextFetch").to_number<std::int64_t>(), start + 31'000 + 600'000);
  EXPECT_EQ(status.at("servingSince").to_number<std::int64_t>(), start + 31'000);

  // The chart ends at the current second: four visits two seconds back, one now, each taking 2 ms.
  const auto& perSecond = status.at("chart").at("requests").as_array();
  ASSERT_EQ(perSecond.size(), State::kChartSeconds);
  EXPECT_EQ(perSecond.back().to_number<int>(), 1);
  EXPECT_EQ(perSecond.at(State::kChartSeconds - 3).to_number<int>(), 4);
  EXPECT_EQ(perSecond.at(State::kChartSeconds - 2).to_number<int>(), 0);
  EXPECT_DOUBLE_EQ(status.at("chart").at("answerMs").as_array().back().to_number<double>(), 2.0);

  // A back-off shows when it ends.
  TestClock other;
  State backingOff([&other] { return other.now; });
  backingOff.cycleStarted(twoGateways(), 1, 600s);
  backingOff.slotFailed(0, Error("read: i/o timeout"), 8s);
  EXPECT_EQ(backingOff.status().at("slots").at(0).at("until").to_number<std::int64_t>(), epochMillis(other.now) + 8000);
}

TEST(MonitorState, TheChartForgetsSecondsOlderThanItsSpan) {
  TestClock clock;
  State state([&clock] { return clock.now; });
  state.visited(VisitFigures{200, 1000us, 0, 0});
  clock.now += std::chrono::seconds(State::kChartSeconds);
  state.visited(VisitFigures{200, 3000us, 0, 0});
  const auto status = state.status();
  std::int64_t total = 0;
  for (const auto& each : status.at("chart").at("requests").as_array()) total += each.to_number<std::int64_t>();
  EXPECT_EQ(total, 1);
  EXPECT_DOUBLE_EQ(status.at("chart").at("answerMs").as_array().back().to_number<double>(), 3.0);
}

TEST(MonitorState, MetricsAreOneSamplePerSeriesUnderItsHelpAndType) {
  TestClock clock;
  State state([&clock] { return clock.now; });
  state.cycleStarted(twoGateways(), 2, 600s);
  state.slotDialling(0);
  state.slotLive(0);
  state.visited(VisitFigures{200, 1000us, 7, 9});
  const std::string text = state.metrics();
  for (const char* line : {"quillmere_tunnel_live_connections 1\n", "quillmere_tunnel_requests_total{code=\"2xx\"} 1\n",
                           "quillmere_tunnel_requests_total{code=\"5xx\"} 0\n",
                           "quillmere_tunnel_connect_attempts_total 1\n", "quillmere_tunnel_cycles_total 1\n",
                           "quillmere_tunnel_bytes_total{direction=\"in\"} 7\n",
                           "quillmere_tunnel_bytes_total{direction=\"out\"} 9\n",
                           "quillmere_tunnel_list_fetches_total{result=\"error\"} 0\n",
                           "# TYPE quillmere_tunnel_refusals_total counter\n",
                           "# TYPE quillmere_tunnel_live_connections gauge\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace quill::monitor
