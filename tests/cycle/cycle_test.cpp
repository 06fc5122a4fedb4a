#include "app/connect.hpp"
#include "app/serve.hpp"
#include "app/status_lines.hpp"
#include "base/base64.hpp"
#include "support/cycle_gateway.hpp"
#include "support/cycle_harness.hpp"
#include "support/descriptors.hpp"
#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace quill::app {
namespace {

using test::CycleGateway;
using test::CycleGatewayScript;
using test::runCycleTest;
using test::waitUntil;
using Span = std::chrono::steady_clock::duration;

constexpr std::string_view kDomain = "my-site.qil";
constexpr std::string_view kSiteBody = "hello from the site";
constexpr std::string_view kReason = "this domain is suspended";

// Generated at the first call and kept for the whole process, so every caller gets the same object
// at the same address. The backoff test compares that address to prove that the key is lent and
// not copied.
const Ed25519Key& siteKey() {
  static const Ed25519Key key = *ed25519Generate();
  return key;
}

Bytes sitePublicKey() {
  const auto view = siteKey().publicKey();
  return {view.begin(), view.end()};
}

std::string keyText() { return encodeBase64(siteKey().publicKey()); }

// Answers any request with status 200 and the same body, which lets a test recognise a request
// that went all the way through the tunnel.
class SiteHandler final : public http::Handler {
 public:
  Task<> serve(http::ResponseWriter& response, http::Request&) override {
    response.header().set("content-type", "text/plain");
    response.writeHeader(200);
    co_await response.write(asBytes(kSiteBody));
  }
};

// The domain under test carries the same key text that serveCycle passes to serve(), so the
// unchanged zone agrees with this computer. The other name is there to be changed without
// concerning the domain.
zone::Zone zoneNaming(std::vector<std::string> gateways, std::vector<std::string> keys) {
  zone::Zone zone;
  zone.Gateways = std::move(gateways);
  zone.QWIN = std::move(keys);
  zone.Names[std::string(kDomain)] = {false, keyText()};
  zone.Names["other.qil"] = {true, "b3RoZXIga2V5"};
  return zone;
}

// Line breaks are dropped, and a last line without one still counts. Empty output gives an empty
// vector, not one empty line.
std::vector<std::string> lines(const std::string& output) {
  std::vector<std::string> result;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

const std::string kLive = liveLine(kDomain);
const std::string kDropped(droppedLine());

// What a cycle under test did, and the domain list its watcher is shown.
struct Record {
  // Noted when a pause begins, so one cut short by cancellation is listed at its full length too.
  std::vector<Span> pauses;         // keep loops' pauses, nominal length, in order
  std::vector<Span> watcherPauses;
  int fetches = 0;
  // Gets the number of the fetch, counted from 1. By default it fails, which the watcher ignores,
  // so a test that leaves it alone never has its cycle ended by the list.
  std::function<Result<zone::Zone>(int fetch)> listAt = [](int) { return Error("the list server is away"); };
};

// A coroutine with the pointer as a value parameter: its frame keeps the record alive until the
// fetch has finished.
Task<Result<zone::Zone>> fetchFromRecord(std::shared_ptr<Record> record) {
  co_return record->listAt(++record->fetches);
}

// Real admission and HTTP/2; pauses are recorded at their nominal length and slept a thousandth of it
// (1 s -> 1 ms), so the cycle keeps its order and proportions while the test runs in milliseconds.
CycleDeps testDeps(const std::shared_ptr<Record>& record, Span listInterval = 600s) {
  CycleDeps deps = realCycleDeps(zone::ZoneSettings{});
  deps.timings = CycleTimings{};
  deps.timings.listInterval = listInterval;
  // The length alone tells whose pause this is. The list interval must therefore differ from every
  // pause of the keep loops (1 s doubling to 60 s, and the one after serving); 600 s, 10 s and 5 s
  // all do.
  deps.pause = [record, listInterval](const CancelContext::Ptr& context, Span span) {
    (span == listInterval ? record->watcherPauses : record->pauses).push_back(span);
    return wait(context, span / 1000);
  };
  deps.fetchZone = [record](const std::filesystem::path&) { return fetchFromRecord(record); };
  return deps;
}

// The run, the zone and the deps are held in this frame, but the live count is a reference and
// must outlive the cycle.
Task<> serveCycle(CancelContext::Ptr run, zone::Zone zone, int connections, LiveCount& liveCount, CycleDeps deps) {
  co_await serve(std::move(run), std::move(zone), std::string(kDomain), siteKey(), connections, keyText(),
                 std::make_shared<SiteHandler>(), "/nonexistent-settings", liveCount, std::move(deps));
}

// The variable belongs to the process and holds one port, so each test with a gateway sets it
// before its cycle starts.
void pointAt(const CycleGateway& gateway) { test::setVariable("QIL_TUNNEL_PORT", std::to_string(gateway.port())); }

// The admitted count covers the gateway's whole life, including connections that have ended.
// Visits without a verdict and visits already over are skipped, so after two drops a call with 4
// waits for two new connections and for their requests alone.
bool requestsAnswered(const CycleGateway& gateway, int admitted) {
  if (gateway.admittedCount() < admitted) return false;
  for (const auto& visit : gateway.visits()) {
    if (visit->verdictSent && !visit->ended && !visit->request.complete) return false;
  }
  return true;
}

// Captures standard output from before the test body. Reading it with output() also ends the
// capture, so a test calls that once, after its last cycle.
struct CycleTest : ::testing::Test {
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  std::vector<std::string> output() { return lines(::testing::internal::GetCapturedStdout()); }

  // Shared because the pause and fetch functions in the deps hold copies of this pointer.
  std::shared_ptr<Record> record = std::make_shared<Record>();
  LiveCount liveCount{0};
};

TEST_F(CycleTest, GoesLiveOnceAcrossGatewaysServesTheSiteAndClosesEverythingOnCtrlC) {
  runCycleTest([&]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    CycleGateway first(executor, sitePublicKey(), "127.0.0.1");
    // There is one port variable and the zone lists one gateway key, so the second gateway takes
    // over the first one's port and static key and differs in its loopback address.
    CycleGateway second(executor, sitePublicKey(), "127.0.0.2", first.port(), first.staticKey());
    pointAt(first);
    auto run = CancelContext::root(executor);
    auto drive = [&]() -> Task<> {
      // Two connections at each of two gateways make the four live ones expected below. Cancelling
      // before all of them had been answered would make the visit checks depend on timing.
      EXPECT_TRUE(co_await waitUntil([&] { return requestsAnswered(first, 2) && requestsAnswered(second, 2); }));
      EXPECT_EQ(liveCount.load(), 4);
      run->cancel();
    };
    const auto zone = zoneNaming({"127.0.0.1", "127.0.0.2"}, {first.keyText()});
    // Both sides run at the same time and the line completes when both have finished, so the live
    // count is read after serve() has returned.
    co_await (serveCycle(run, zone, 2, liveCount, testDeps(record)) && drive());

    EXPECT_EQ(liveCount.load(), 0);
    const std::vector<const CycleGateway*> gateways{&first, &second};
    for (const auto* gateway : gateways) {
      EXPECT_EQ(gateway->visits().size(), 2u);
      for (const auto& visit : gateway->visits()) {
        EXPECT_EQ(visit->request.status, 200);
        EXPECT_EQ(visit->request.body, kSiteBody);
        // The gateway may notice the closing a little after serve() returns, so the end is waited
        // for rather than checked at once.
        EXPECT_TRUE(co_await waitUntil([&] { return visit->ended; }));
        EXPECT_TRUE(visit->endedByProgram) << "the closer task closes each live connection";
      }
    }
    first.stop();
    second.stop();
  });
  EXPECT_EQ(output(), std::vector<std::string>{kLive});
  EXPECT_EQ(record->pauses, std::vector<Span>(4, 1s));  // each loop's pause after serving, cut short
}

// Two connections end together but the line about the drop may appear once, because it belongs to
// the live count reaching zero and not to each connection.
TEST_F(CycleTest, DroppedOnceWhenTheLastConnectionEndsThenLiveAgain) {
  runCycleTest([&]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    CycleGateway gateway(executor, sitePublicKey());
    pointAt(gateway);
    auto run = CancelContext::root(executor);
    auto drive = [&]() -> Task<> {
      EXPECT_TRUE(co_await waitUntil([&] { return requestsAnswered(gateway, 2); }));
      gateway.dropAll();
      EXPECT_TRUE(co_await waitUntil([&] { return requestsAnswered(gateway, 4); }));
      run->cancel();
    };
    auto deps = testDeps(record);
    deps.timings.afterServing = 50s;  // 50 ms: both drops are seen before either loop reconnects
    const auto zone = zoneNaming({"127.0.0.1"}, {gateway.keyText()});
    co_await (serveCycle(run, zone, 2, liveCount, deps) && drive());
    EXPECT_EQ(liveCount.load(), 0);
    gateway.stop();
  });
  EXPECT_EQ(output(), (std::vector<std::string>{kLive, kDropped, kLive}));
  // Two pauses follow the drops and two follow the cancellation, one per loop each time.
  EXPECT_EQ(record->pauses, std::vector<Span>(4, 50s));
}

TEST_F(CycleTest, ARefusalEndsTheCycleWithOneLine) {
  runCycleTest([&]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    CycleGateway gateway(executor, sitePublicKey());
    gateway.script().refuseFirst = std::string(kReason);
    pointAt(gateway);
    auto run = CancelContext::root(executor);
    const auto zone = zoneNaming({"127.0.0.1"}, {gateway.keyText()});
    // Nothing here cancels the run, so this line returns only if the refusal itself ends all three
    // loops.
    co_await serveCycle(run, zone, 3, liveCount, testDeps(record));
    EXPECT_FALSE(run->cancelled()) << "the cycle ended by itself";
    for (const auto& visit : gateway.visits()) {
      EXPECT_TRUE(co_await waitUntil([&] { return visit->ended; }));
      EXPECT_TRUE(visit->endedByProgram);
    }
    gateway.stop();
  });
  // Three loops were refused; only the first, while the cycle still ran, prints.
  EXPECT_EQ(output(), std::vector<std::string>{refusalLine(kReason)});
  // A refused loop stops instead of backing off for another attempt.
  EXPECT_TRUE(record->pauses.empty());
}

// An admission in progress runs to its end after Ctrl+C: connect takes no cancellation.
Task<Result<std::unique_ptr<ByteStream>>> connectAfterCancellation(CancelContext::Ptr run,
                                                                   Result<std::unique_ptr<ByteStream>> outcome) {
  co_await run->done();
  co_return outcome;
}

TEST_F(CycleTest, ARefusalAfterCtrlCPrintsNothing) {
  runCycleTest([&]() -> Task<> {
    auto run = CancelContext::root(co_await asio::this_coro::executor);
    auto deps = testDeps(record);
    auto started = std::make_shared<bool>(false);
    deps.connect = [run, started](const zone::Zone&, const std::string&, const std::string&, const Ed25519Key&,
                                  const ConnectSteps&) {
      *started = true;
      return connectAfterCancellation(run, Error(std::string(kReason), ErrorKind::refused));
    };
    auto drive = [&]() -> Task<> {
      EXPECT_TRUE(co_await waitUntil([&] { return *started; }));
      run->cancel();
    };
    const auto zone = zoneNaming({"gateway.example"}, {"a2V5"});
    co_await (serveCycle(run, zone, 1, liveCount, deps) && drive());
  });
  EXPECT_TRUE(output().empty());
}

TEST_F(CycleTest, AConnectionAdmittedAfterCtrlCIsAnnouncedAndClosedAtOnce) {
  runCycleTest([&]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    CycleGateway gateway(executor, sitePublicKey());
    pointAt(gateway);
    auto run = CancelContext::root(executor);
    auto deps = testDeps(record);
    auto started = std::make_shared<bool>(false);
    deps.connect = [run, started, admit = deps.connect](const zone::Zone& zone, const std::string& gateway,
                                                        const std::string& domain, const Ed25519Key& key,
                                                        const ConnectSteps& steps) {
      *started = true;
      return [](CancelContext::Ptr run, decltype(admit) admit, const zone::Zone& zone, const std::string& gateway,
                const std::string& domain, const Ed25519Key& key,
                const ConnectSteps& steps) -> Task<Result<std::unique_ptr<ByteStream>>> {
        co_await run->done();
        co_return co_await admit(zone, gateway, domain, key, steps);
      }(run, admit, zone, gateway, domain, key, steps);
    };
    auto drive = [&]() -> Task<> {
      EXPECT_TRUE(co_await waitUntil([&] { return *started; }));
      run->cancel();
    };
    const auto zone = zoneNaming({"127.0.0.1"}, {gateway.keyText()});
    co_await (serveCycle(run, zone, 1, liveCount, deps) && drive());
    EXPECT_EQ(liveCount.load(), 0);
    EXPECT_EQ(gateway.visits().size(), 1u);
    for (const auto& visit : gateway.visits()) {
      EXPECT_TRUE(visit->verdictSent);
      EXPECT_TRUE(co_await waitUntil([&] { return visit->ended; }));
      EXPECT_TRUE(visit->endedByProgram);
    }
    gateway.stop();
  });
  EXPECT_EQ(output(), std::vector<std::string>{kLive});
}

TEST_F(CycleTest, BacksOffFromFailuresAndStartsOverAfterServing) {
  runCycleTest([&]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    CycleGateway gateway(executor, sitePublicKey());
    gateway.script().then = CycleGatewayScript::Then::drop;
    pointAt(gateway);
    auto run = CancelContext::root(executor);
    auto deps = testDeps(record);
    auto attempts = std::make_shared<int>(0);
    auto borrowed = std::make_shared<bool>(true);
    deps.connect = [run, attempts, borrowed, admit = deps.connect](const zone::Zone& zone, const std::string& gateway,
                                                                   const std::string& domain, const Ed25519Key& key,
                                                                   const ConnectSteps& steps) {
      ++*attempts;
      // The key the cycle was given, not a copy of it.
      *borrowed = *borrowed && &key == &siteKey();
      if (*attempts == 10) return admit(zone, gateway, domain, key, steps);
      if (*attempts == 13) run->cancel();
      return [](std::string why) -> Task<Result<std::unique_ptr<ByteStream>>> { co_return Error(why); }(
                 "no route to the gateway");
    };
    const auto zone = zoneNaming({"127.0.0.1"}, {gateway.keyText()});
    co_await serveCycle(run, zone, 1, liveCount, deps);
    EXPECT_EQ(*attempts, 13);
    EXPECT_TRUE(*borrowed);
    gateway.stop();
  });
  EXPECT_EQ(output(), (std::vector<std::string>{kLive, kDropped}));
  // Nine failures, the pause after serving, then failures from 1 s again (the last one cut short by Ctrl+C).
  EXPECT_EQ(record->pauses, (std::vector<Span>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 1s, 1s, 2s, 4s}));
}

TEST_F(CycleTest, OutOfDescriptorsTheKeepLoopBacksOffAndGoesLiveOnceSomeAreFree) {
  if (!test::starvationTestable()) {
    (void)output();  // ends the capture that SetUp began
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  }
  auto failures = std::make_shared<std::vector<std::string>>();
  runCycleTest([&]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    CycleGateway gateway(executor, sitePublicKey());
    pointAt(gateway);
    auto run = CancelContext::root(executor);
    auto deps = testDeps(record);
    auto none = std::make_shared<test::NoFreeDescriptors>();
    auto attempts = std::make_shared<int>(0);
    deps.connect = [none, attempts, failures, admit = deps.connect](const zone::Zone& zone, const std::string& gateway,
                                                                    const std::string& domain, const Ed25519Key& key,
                                                                    const ConnectSteps& steps) {
      if (++*attempts == 4) none->release();
      return [](decltype(admit) admit, std::shared_ptr<std::vector<std::string>> failures, const zone::Zone& zone,
                const std::string& gateway, const std::string& domain, const Ed25519Key& key,
                const ConnectSteps& steps) -> Task<Result<std::unique_ptr<ByteStream>>> {
        auto connected = co_await admit(zone, gateway, domain, key, steps);
        if (!connected) failures->push_back(connected.error().message());
        co_return connected;
      }(admit, failures, zone, gateway, domain, key, steps);
    };
    auto drive = [&]() -> Task<> {
      EXPECT_TRUE(co_await waitUntil([&] { return requestsAnswered(gateway, 1); }));
      run->cancel();
    };
    const auto zone = zoneNaming({"127.0.0.1"}, {gateway.keyText()});
    co_await (serveCycle(run, zone, 1, liveCount, deps) && drive());
    EXPECT_EQ(*attempts, 4);
    gateway.stop();
  });
  ASSERT_EQ(failures->size(), 3u);
  for (const auto& failure : *failures) EXPECT_NE(failure.find("Too many open files"), std::string::npos) << failure;
  EXPECT_EQ(output(), std::vector<std::string>{kLive});
  // Three failures backed off from 1 s, then the pause after serving, cut short.
  EXPECT_EQ(record->pauses, (std::vector<Span>{1s, 2s, 4s, 1s}));
}

// Each case changes one thing in the starting zone. Changes to other domains or to the Hosted flag
// must leave the cycle running; a change to the domain's own key, the gateways or their keys must
// end it. Texts are compared exactly, so order, letter case and padding count.
TEST_F(CycleTest, TheWatcherEndsTheCycleOnlyForChangesThatMatter) {
  const std::vector<std::string> gateways = {"gw1.example", "gw2.example"};
  const std::vector<std::string> keys = {"a2V5MQ=="};
  const zone::Zone start = zoneNaming(gateways, keys);
  const struct {
    const char* name;
    std::function<void(zone::Zone&)> change;
    bool endsTheCycle;
  } cases[] = {
      {"nothing changed", [](zone::Zone&) {}, false},
      {"Hosted changed", [](zone::Zone& z) { z.Names[std::string(kDomain)].Hosted = true; }, false},
      {"another domain changed", [](zone::Zone& z) { z.Names["other.qil"].Tunnel = "bmV3"; }, false},
      {"another domain added", [](zone::Zone& z) { z.Names["third.qil"] = {false, "dGhpcmQ="}; }, false},
      {"the domain is gone", [](zone::Zone& z) { z.Names.erase(std::string(kDomain)); }, true},
      {"another key for the domain", [](zone::Zone& z) { z.Names[std::string(kDomain)].Tunnel = "b3RoZXI="; }, true},
      {"the key without its padding",
       [](zone::Zone& z) { z.Names[std::string(kDomain)].Tunnel.pop_back(); }, true},
      {"the same gateways in another order",
       [](zone::Zone& z) { std::swap(z.Gateways[0], z.Gateways[1]); }, true},
      {"a gateway fewer", [](zone::Zone& z) { z.Gateways.pop_back(); }, true},
      {"a gateway name in another letter case", [](zone::Zone& z) { z.Gateways[0] = "GW1.example"; }, true},
      {"a second gateway key", [](zone::Zone& z) { z.QWIN.push_back("a2V5Mg=="); }, true},
      {"another gateway key", [](zone::Zone& z) { z.QWIN[0] = "a2V5Mg=="; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, since fetches and pauses are counted per cycle.
    auto watched = std::make_shared<Record>();
    zone::Zone changed = start;
    c.change(changed);
    runCycleTest([&]() -> Task<> {
      auto run = CancelContext::root(co_await asio::this_coro::executor);
      // A failing fetch first (ignored), then the case's list; a cycle still running at the fourth check ends.
      watched->listAt = [&](int fetch) -> Result<zone::Zone> {
        if (fetch == 1) return Error("the list server is away");
        if (fetch >= 4) run->cancel();
        return fetch == 2 ? changed : start;
      };
      // No connection slots: the watcher alone decides when this cycle ends.
      co_await serveCycle(run, start, 0, liveCount, testDeps(watched, 10s));
      // A cycle that ended by itself leaves the run uncancelled; otherwise the fourth fetch had to
      // cancel it.
      EXPECT_EQ(run->cancelled(), !c.endsTheCycle);
    });
    // When the change matters, fetch 1 fails and fetch 2 ends the cycle: two pauses. When it
    // doesn't, fetches 3 and 4 bring the starting zone, and the pause begun after the cancellation
    // is the fifth.
    EXPECT_EQ(watched->fetches, c.endsTheCycle ? 2 : 4);
    // Every check comes one interval after the cycle started or the previous check ended.
    EXPECT_EQ(watched->watcherPauses, std::vector<Span>(c.endsTheCycle ? 2 : 5, 10s));
  }
  // Read after the loop because the capture spans all the cases.
  EXPECT_TRUE(output().empty());
}

// Repeats the cycle in one process and compares the number of open descriptors, so that even one
// left behind per cycle would show as 20.
TEST_F(CycleTest, ManyCyclesLeaveNoConnectionOrDescriptorBehind) {
  const auto cycles = [&](int count) {
    runCycleTest([&]() -> Task<> {
      auto executor = co_await asio::this_coro::executor;
      CycleGateway gateway(executor, sitePublicKey());
      pointAt(gateway);
      const auto start = zoneNaming({"127.0.0.1"}, {gateway.keyText()});
      auto moved = start;
      // One gateway more is a change that ends the cycle, so each round stops through the watcher
      // and not through a cancelled run.
      moved.Gateways.push_back("127.0.0.3");
      for (int cycle = 1; cycle <= count; ++cycle) {
        auto run = CancelContext::root(executor);
        record->listAt = [&](int) -> Result<zone::Zone> {
          // Admissions add up over the rounds: round 3 holds the new list back until six
          // connections were admitted and the open ones answered.
          if (requestsAnswered(gateway, 2 * cycle)) return moved;
          return Error("not yet");
        };
        co_await serveCycle(run, start, 2, liveCount, testDeps(record, 5s));
        EXPECT_FALSE(run->cancelled());
        EXPECT_EQ(liveCount.load(), 0);
        // The gateway's side must be closed as well before the next round starts or the
        // descriptors are counted.
        EXPECT_TRUE(co_await waitUntil([&] { return gateway.openCount() == 0; }));
      }
      gateway.stop();
    });
  };
  cycles(1);  // the first run opens what stays open for the process (random sources and the like)
  const int before = test::openDescriptorCount();
  cycles(20);
  EXPECT_EQ(test::openDescriptorCount(), before);
  // One line from the first run and twenty from the second, with no line about a drop between
  // them.
  EXPECT_EQ(output(), std::vector<std::string>(21, kLive));
}

}  // namespace
}  // namespace quill::app
