#include "app/connect.hpp"
#include "base/base64.hpp"
#include "base/spawn.hpp"
#include "standin/gateway.hpp"
#include "standin/listeners.hpp"
#include "standin/network.hpp"
#include "standin/pipe_port.hpp"
#include "support/qwin_loopback.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace quill::standin {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::runQwinTask;

constexpr std::string_view kDomain = "demo.qil";
// Expected in three cases: a gateway that closes after the preamble, one that stays silent, and
// one whose key was rotated after the list was taken.
constexpr std::string_view kGatewayClosed = "the gateway closed the connection (an old list of domains?)";

// Generated once per process, so the key registered through `siteKeyText()` is the one `connectTo`
// proves itself with.
const Ed25519Key& siteKey() {
  static const Ed25519Key key = *ed25519Generate();
  return key;
}

// This goes into the query string unescaped. That works because `parseControl` keeps the `+` and
// `=` that base64 text can contain.
std::string siteKeyText() { return encodeBase64(siteKey().publicKey()); }

// One gateway on 127.0.0.1 and the pipe port, as the stand-in runs them, with the program's port variable
// pointing at the gateway.
struct Standin {
  // Port 0 lets the system pick free ports, so runs don't collide. `port` has to be initialised
  // after `gateway`, because it publishes the number the system chose.
  explicit Standin(asio::any_io_executor executor, std::chrono::milliseconds pipeHold = 5000ms)
      : network(std::make_shared<Network>(executor, *ed25519Generate(), *noise::generateKeyPair(),
                                          std::vector<std::string>{"127.0.0.1"}, pipeHold, true)),
        gateway(*listenOn(executor, "127.0.0.1", 0)),
        pipe(*listenOn(executor, "127.0.0.1", 0)),
        port("QIL_TUNNEL_PORT", std::to_string(gateway.local_endpoint().port()).c_str()) {
    network->gateways()[0].serve = ServeMode::pipe;  // admitted connections wait, unopened, for the pipe port
    spawnLogged(executor, serveGateway(network, 0, gateway), "gateway");
    // The 300 ms are how long a pipe visitor waits for a held connection before it is closed.
    spawnLogged(executor, servePipe(network, pipe, 300ms), "pipe port");
  }
  // Closes both listeners, which ends their pending accepts, and then the pooled connections. The
  // `error_code` overloads are used so that a failing close can't throw out of the destructor.
  ~Standin() {
    boost::system::error_code ignored;
    gateway.close(ignored);
    pipe.close(ignored);
    network->pool().closeAll();
  }

  // Returns void because ASSERT macros need it. A failed command is recorded and ends this helper,
  // but the calling test carries on.
  void control(const std::string& method, const std::string& target) {
    auto command = parseControl(method, target);
    ASSERT_TRUE(command) << command.error().message();
    ASSERT_TRUE(network->apply(*command));
  }
  GatewayState& state() { return network->gateways()[0]; }

  std::shared_ptr<Network> network;
  // Must stay declared above `port`: members are initialised in declaration order, whatever the
  // order in the constructor's list.
  tcp::acceptor gateway;
  tcp::acceptor pipe;
  testing::QwinScopedEnv port;
};

// The list is a reference held across suspensions, so it must outlive the await. A temporary is
// fine when the call is awaited within the same expression, as in `admittedAndHeld`.
Task<Result<std::unique_ptr<qwin::StreamConn>>> connectTo(const zone::Zone& list, qwin::Limits limits = {}) {
  co_return co_await app::connect(list, "127.0.0.1", std::string(kDomain), siteKey(), limits);
}

struct AdmissionCase {
  const char* name;
  std::function<void(Standin&)> setUp;
  std::string error;  // empty: admitted
  // True when the gateway turned the program away with a reason, as opposed to just closing the
  // connection.
  bool refused = false;
  // Bad proofs are counted on top of the refusal: a wrong key gives one refusal and one bad proof,
  // an unknown domain just the refusal.
  std::uint64_t proofsBad = 0;
};

const AdmissionCase kAdmissionCases[] = {
    {"the registered key", [](Standin& s) { s.control("POST", "/control/name?domain=demo.qil&tunnel=" + siteKeyText()); },
     ""},
    {"an unregistered domain", [](Standin& s) { s.control("POST", "/control/name?domain=other.qil&tunnel=x"); },
     "no such domain", true},
    {"another computer's key",
     [](Standin& s) {
       // A freshly generated key, so the domain is known but the program's proof can't match it.
       s.control("POST", "/control/name?domain=demo.qil&tunnel=" + encodeBase64(ed25519Generate()->publicKey()));
     },
     "the proof doesn't match the domain's key", true, 1},
    {"a key text that is no key",
     [](Standin& s) { s.control("POST", "/control/name?domain=demo.qil&tunnel=not-base64"); },
     "the proof doesn't match the domain's key", true, 1},
    {"a refusing gateway",
     [](Standin& s) {
       s.control("POST", "/control/name?domain=demo.qil&tunnel=" + siteKeyText());
       s.control("POST", "/control/fault?mode=refuse&reason=closed%20for%20repairs");
     },
     "closed for repairs", true},
    {"a gateway that closes after the preamble",
     [](Standin& s) { s.control("POST", "/control/fault?mode=close-after-preamble"); }, std::string(kGatewayClosed)},
    {"a silent gateway", [](Standin& s) { s.control("POST", "/control/fault?mode=silent"); },
     std::string(kGatewayClosed)},
    {"a rotated key the list did not name yet",
     [](Standin& s) {
       // The name and key are right here; what fails is the gateway key, since the program still
       // holds the list from before the rotation.
       s.control("POST", "/control/name?domain=demo.qil&tunnel=" + siteKeyText());
       s.control("POST", "/control/rotate-key");
     },
     std::string(kGatewayClosed)},
};

// The program's own admission against the gateway, for each way the gateway can be set up. The list the program
// holds is the one from before the set-up, as after its last fetch.
TEST(StandinGateway, AdmissionOfTheProgram) {
  for (const auto& c : kAdmissionCases) {
    SCOPED_TRACE(c.name);
    // The case is passed as a parameter and not captured, so the coroutine reads it from its own
    // frame and doesn't depend on the lambda object.
    runQwinTask([](const AdmissionCase& c) -> Task<> {
      Standin standin(co_await asio::this_coro::executor);
      const zone::Zone list = standin.network->list();
      c.setUp(standin);
      qwin::Limits limits;
      // A short handshake limit keeps the gateway that never answers from holding up the test.
      limits.handshake = 300ms;
      auto stream = co_await connectTo(list, limits);
      if (c.error.empty()) {
        EXPECT_TRUE(stream) << stream.error().message();
        EXPECT_EQ(standin.state().admitted, 1u);
        // The connection is held and not served, because `Standin` puts its gateway into pipe
        // mode.
        EXPECT_EQ(standin.network->pool().heldCount(0), 1);
      } else {
        // `ADD_FAILURE` with `co_return` stands in for ASSERT, whose plain `return` isn't allowed
        // in a coroutine.
        if (stream) {
          ADD_FAILURE() << "admitted";
          co_return;
        }
        EXPECT_EQ(stream.error().message(), c.error);
        EXPECT_EQ(stream.error().is(ErrorKind::refused), c.refused);
        EXPECT_EQ(standin.state().admitted, 0u);
        EXPECT_EQ(standin.state().refused, c.refused ? 1u : 0u);
        EXPECT_EQ(standin.state().proofsBad, c.proofsBad);
      }
    }(c));
  }
}

// Turns a failure or the end of the connection into text starting with "error: ", so tests can
// compare data and endings alike. One call does one read of at most 64 bytes, enough for the short
// messages used here.
Task<std::string> readSome(tcp::socket& socket) {
  std::array<char, 64> buffer;
  auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), useTask);
  co_return error ? "error: " + error.message() : std::string(buffer.data(), n);
}

Task<std::string> readSome(qwin::StreamConn& stream) {
  std::array<std::uint8_t, 64> buffer;
  auto n = co_await stream.read(buffer);
  co_return n ? std::string(reinterpret_cast<const char*>(buffer.data()), *n) : "error: " + n.error().message();
}

// Registers the key before connecting. It throws on failure because a coroutine can't use ASSERT
// and there would be no stream to hand back.
Task<std::unique_ptr<qwin::StreamConn>> admittedAndHeld(Standin& standin) {
  standin.control("POST", "/control/name?domain=demo.qil&tunnel=" + siteKeyText());
  auto stream = co_await connectTo(standin.network->list());
  if (!stream) throw std::runtime_error(stream.error().message());
  co_return std::move(*stream);
}

// A pipe visitor and the program exchange raw bytes through the held connection, which counts as live while
// spliced; either end closing closes the other.
TEST(StandinGateway, PipeSplicesAHeldConnection) {
  runQwinTask([]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    Standin standin(executor);
    auto program = co_await admittedAndHeld(standin);

    tcp::socket visitor(executor);
    co_await visitor.async_connect(standin.pipe.local_endpoint(), useTask);
    co_await asio::async_write(visitor, asio::buffer(std::string_view("PRI * HTTP/2.0")), useTask);
    EXPECT_EQ(co_await readSome(*program), "PRI * HTTP/2.0");
    EXPECT_EQ((co_await program->write(asBytes("settings"))).error, std::nullopt);
    EXPECT_EQ(co_await readSome(visitor), "settings");
    // Splicing moves the connection from held to live, so the counts go from 1 and 0 to 0 and 1.
    EXPECT_EQ(standin.network->pool().heldCount(0), 0);
    EXPECT_EQ(standin.network->pool().liveCount(0), 1);
    EXPECT_EQ(standin.network->pool().liveByDomain()["demo.qil"], 1);

    program->close();
    // Comparing the first six characters leaves the system's wording of the reason out of the
    // test.
    EXPECT_EQ((co_await readSome(visitor)).substr(0, 6), "error:");
    EXPECT_EQ(standin.network->pool().liveCount(0), 0);
  }());
}

// A held connection nobody takes is closed once the hold passes; a pipe visitor with no held connection in
// sight is closed after its wait.
TEST(StandinGateway, StaleHeldConnectionsAndWaitingVisitorsAreClosed) {
  runQwinTask([]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    // A hold of 50 ms in place of the default 5000 ms lets the connection go stale while the read
    // below is waiting.
    Standin standin(executor, 50ms);
    auto program = co_await admittedAndHeld(standin);
    EXPECT_EQ((co_await readSome(*program)).substr(0, 6), "error:");
    EXPECT_EQ(standin.network->pool().heldCount(0), 0);

    // The pool is empty by now, so this visitor finds nothing to take and its read lasts until the
    // pipe port gives up.
    tcp::socket visitor(executor);
    co_await visitor.async_connect(standin.pipe.local_endpoint(), useTask);
    EXPECT_EQ((co_await readSome(visitor)).substr(0, 6), "error:");
  }());
}

TEST(StandinGateway, DropClosesHeldConnections) {
  runQwinTask([]() -> Task<> {
    Standin standin(co_await asio::this_coro::executor);
    auto program = co_await admittedAndHeld(standin);
    standin.control("POST", "/control/drop?gateway=0");
    // Nothing is awaited since the command, so this shows that the drop has emptied the pool by
    // the time `control()` returns.
    EXPECT_EQ(standin.network->pool().heldCount(0), 0);
    EXPECT_EQ((co_await readSome(*program)).substr(0, 6), "error:");
  }());
}

}  // namespace
}  // namespace quill::standin
