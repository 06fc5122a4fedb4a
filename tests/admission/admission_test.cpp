/*
 * Runs connect() against a scripted gateway on loopback and checks both what connect() returns and
 * what the gateway recorded. A table gives the gateway's answers and the expected outcome; each
 * row gets a fresh gateway, whose port travels through an environment variable and whose key goes
 * into a hand-made zone. The gateway is told the public half of the same site key that connect()
 * signs with. Two more tests cover which listed key is used, and the last checks the signed bytes
 * without a connection.
 */
#include "app/connect.hpp"
#include "base/base64.hpp"
#include "support/cycle_gateway.hpp"
#include "support/cycle_harness.hpp"
#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quill::app {
namespace {

using namespace std::chrono_literals;
using test::CycleGateway;
using test::CycleGatewayScript;
using test::runCycleTest;
using test::waitUntil;

constexpr std::string_view kDomain = "twelve-b.qil";  // 12 bytes: the signed message is 13 + 12 + 1 + 32 = 58
constexpr std::string_view kNoChallenge = "the gateway sent no challenge";
constexpr std::string_view kNotAccepted = "the gateway didn't accept this computer";

// Generated on the first call and then shared, so the public key given to a gateway and the key
// passed to connect() belong together.
const Ed25519Key& siteKey() {
  static const Ed25519Key key = *ed25519Generate();
  return key;
}

Bytes sitePublicKey() {
  const auto view = siteKey().publicKey();
  return {view.begin(), view.end()};
}

std::string challengeText(ByteView challenge) { return encodeBase64(challenge); }

// The bytes are all 0x5a. Just the length matters here: 31 or 33 where a challenge has 32.
std::string randomBase64(std::size_t bytes) { return encodeBase64(Bytes(bytes, 0x5a)); }

// A short wait for answers keeps the silent gateway's case quick; the other limits stay at their
// defaults.
qwin::Limits shortLimits() {
  qwin::Limits limits;
  limits.answer = 200ms;
  return limits;
}

// Comes before connect() in each test that connects, because the port isn't among connect()'s
// arguments.
void pointAt(const CycleGateway& gateway) { test::setVariable("QIL_TUNNEL_PORT", std::to_string(gateway.port())); }

zone::Zone zoneFor(const CycleGateway& gateway) {
  zone::Zone zone;
  zone.Gateways = {"127.0.0.1"};
  zone.QWIN = {gateway.keyText()};
  return zone;
}

// What connect should come back with: admitted, or an error with this message and kind.
struct Expected {
  bool admitted = false;
  // Not compared when the kind is timeout, so that row leaves it empty.
  std::string message;
  ErrorKind kind = ErrorKind::generic;
};

struct AdmissionCase {
  const char* name;
  // Changes the gateway's script before connect() starts; an empty function keeps the default,
  // good behaviour.
  std::function<void(CycleGatewayScript&)> script;
  Expected expected;
};

Expected admitted() { return {true, "", ErrorKind::generic}; }
Expected failsWith(std::string_view message, ErrorKind kind = ErrorKind::generic) {
  return {false, std::string(message), kind};
}

// Takes a function rather than ready fields, because the answer is built from the challenge that
// the gateway passes in.
std::function<void(CycleGatewayScript&)> firstAnswer(std::function<qwin::Fields(ByteView)> fields) {
  return [fields](CycleGatewayScript& script) { script.challengeFields = fields; };
}

std::function<void(CycleGatewayScript&)> verdict(qwin::Fields fields) {
  return [fields](CycleGatewayScript& script) { script.verdict = fields; };
}

// Together the rows fix the matching rules. In the first answer the last field named exactly
// "qil-challenge" counts, and it must decode to 32 bytes. In the second the first field must be
// exactly ":status" with "200". Base64 of 32 bytes is 44 characters with one equals sign at the
// end, so cutting it to 43 removes just that sign.
const AdmissionCase kCases[] = {
    {"plain admission", [](CycleGatewayScript&) {}, admitted()},
    {"the last of two challenges counts, even when only the first is good",
     firstAnswer([](ByteView c) {
       return qwin::Fields{{"qil-challenge", challengeText(c)}, {"qil-challenge", randomBase64(31)}};
     }),
     failsWith(kNoChallenge)},
    {"a bad first challenge is replaced by a good second one",
     firstAnswer([](ByteView c) {
       return qwin::Fields{{"qil-challenge", "!!"}, {"qil-challenge", challengeText(c)}};
     }),
     admitted()},
    {"bytes decoded before a decoder fault count",
     firstAnswer([](ByteView c) { return qwin::Fields{{"qil-challenge", challengeText(c) + "??"}}; }), admitted()},
    {"the name differs in letter case",
     firstAnswer([](ByteView c) { return qwin::Fields{{"Qil-Challenge", challengeText(c)}}; }),
     failsWith(kNoChallenge)},
    {"the name has a trailing space",
     firstAnswer([](ByteView c) { return qwin::Fields{{"qil-challenge ", challengeText(c)}}; }),
     failsWith(kNoChallenge)},
    {"31 bytes", firstAnswer([](ByteView) { return qwin::Fields{{"qil-challenge", randomBase64(31)}}; }),
     failsWith(kNoChallenge)},
    {"33 bytes", firstAnswer([](ByteView) { return qwin::Fields{{"qil-challenge", randomBase64(33)}}; }),
     failsWith(kNoChallenge)},
    {"32 bytes as 43 characters without the equals sign",
     firstAnswer([](ByteView c) { return qwin::Fields{{"qil-challenge", challengeText(c).substr(0, 43)}}; }),
     failsWith(kNoChallenge)},
    {"no fields at all", firstAnswer([](ByteView) { return qwin::Fields{}; }), failsWith(kNoChallenge)},
    {"the first answer's status does not matter",
     firstAnswer([](ByteView c) {
       return qwin::Fields{{":status", "403"}, {"qil-challenge", challengeText(c)}};
     }),
     admitted()},
    {"accepted whatever follows the status", verdict({{":status", "200"}, {":status", "500"}, {"x", "y"}}),
     admitted()},
    {"a second answer of zero fields", verdict({}), failsWith(kNotAccepted)},
    {"a status that begins with 200", verdict({{":status", "2000"}}), failsWith(kNotAccepted)},
    {"another status", verdict({{":status", "201"}}), failsWith(kNotAccepted)},
    {"the status in another letter case", verdict({{":Status", "200"}}), failsWith(kNotAccepted)},
    {"200 that is not the first field", verdict({{"x", "1"}, {":status", "200"}}), failsWith(kNotAccepted)},
    {"REFUSE as the first answer",
     [](CycleGatewayScript& script) { script.refuseFirst = "this domain is on hold"; },
     failsWith("this domain is on hold", ErrorKind::refused)},
    {"REFUSE as the second answer, with no reason", [](CycleGatewayScript& script) { script.refuseSecond = ""; },
     failsWith("", ErrorKind::refused)},
    {"no first answer at all", [](CycleGatewayScript& script) { script.silentFirst = true; },
     failsWith("", ErrorKind::timeout)},
};

TEST(Admission, AnswersOfTheGateway) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    runCycleTest([&]() -> Task<> {
      CycleGateway gateway(co_await asio::this_coro::executor, sitePublicKey());
      c.script(gateway.script());
      pointAt(gateway);
      const auto zone = zoneFor(gateway);
      const std::string domain(kDomain), host = "127.0.0.1";
      auto result = co_await connect(zone, host, domain, siteKey(), shortLimits());

      EXPECT_EQ(result.has_value(), c.expected.admitted);
      // The gateway notes a visit on its own side of the connection, perhaps after connect() has
      // returned, so wait before looking at it.
      EXPECT_TRUE(co_await waitUntil([&] { return !gateway.visits().empty(); }));
      // A reference, not a copy: the visit goes on changing, and `ended` is read again further
      // down.
      const auto& visit = *gateway.visits().front();
      EXPECT_EQ(visit.firstRequest, (qwin::Fields{{":method", "TUNNEL"}, {":name", domain}, {":path", "/"}}));
      if (result) {
        EXPECT_TRUE(visit.proofValid);
        EXPECT_EQ(visit.signedBytes, 58u);
        EXPECT_EQ(visit.secondRequest.size(), 4u);
        if (visit.secondRequest.size() == 4u) {
          EXPECT_EQ(qwin::Fields(visit.secondRequest.begin(), visit.secondRequest.begin() + 3),
                    tunnelRequest(domain));
          EXPECT_EQ(visit.secondRequest[3].name, "qil-proof");
          // An Ed25519 signature has 64 bytes; base64 turns them into 22 groups of 4, so 88
          // characters.
          EXPECT_EQ(visit.secondRequest[3].value.size(), 88u);
        }
        // Checked before close(): admission must leave the connection open for the caller.
        EXPECT_FALSE(visit.ended);
        (*result)->close();
      } else {
        EXPECT_EQ(result.error().kind(), c.expected.kind) << result.error().message();
        if (c.expected.kind != ErrorKind::timeout) {
          EXPECT_EQ(result.error().message(), c.expected.message);
        }
      }
      // Whatever the outcome, the program is the side that closed the connection.
      EXPECT_TRUE(co_await waitUntil([&] { return visit.ended; }));
      EXPECT_TRUE(visit.endedByProgram);
      gateway.stop();
    });
  }
}

// The second entry can't be decoded, so being admitted shows that the first entry was used and
// that a bad later one does no harm.
TEST(Admission, EveryGatewayGetsTheFirstListedKey) {
  runCycleTest([]() -> Task<> {
    CycleGateway gateway(co_await asio::this_coro::executor, sitePublicKey());
    pointAt(gateway);
    auto zone = zoneFor(gateway);
    zone.QWIN.push_back("not even base64");
    const std::string domain(kDomain), host = "127.0.0.1";
    auto result = co_await connect(zone, host, domain, siteKey(), shortLimits());
    // The streamed part is evaluated only when the expectation fails, so error() isn't touched on
    // success.
    EXPECT_TRUE(result.has_value()) << result.error().message();
    if (result) (*result)->close();
    gateway.stop();
  });
}

TEST(Admission, AFirstKeyThatIsNotBase64FailsBeforeAnyConnection) {
  runCycleTest([]() -> Task<> {
    CycleGateway gateway(co_await asio::this_coro::executor, sitePublicKey());
    pointAt(gateway);
    auto zone = zoneFor(gateway);
    // The gateway's good key moves to second place and isn't tried instead.
    zone.QWIN.insert(zone.QWIN.begin(), "AAAA*AAA");
    const std::string domain(kDomain), host = "127.0.0.1";
    auto result = co_await connect(zone, host, domain, siteKey(), shortLimits());
    EXPECT_FALSE(result.has_value());
    if (!result) {
      // The decoder's own error must come through unchanged.
      EXPECT_EQ(result.error(), decodeBase64("AAAA*AAA").error());
    }
    EXPECT_TRUE(gateway.visits().empty());
    gateway.stop();
  });
}

TEST(Admission, SignedMessageLayout) {
  const Bytes challenge(32, 0xab);
  const Bytes message = admissionMessage(kDomain, challenge);
  // An assertion rather than an expectation, because the slices below need the full length.
  ASSERT_EQ(message.size(), 58u);
  // The text part is 13 + 12 + 1 = 26 bytes, newlines included; the raw challenge fills the
  // remaining 32.
  EXPECT_EQ(asText(ByteView(message).first(26)), "qil-tunnel/1\ntwelve-b.qil\n");
  EXPECT_EQ(Bytes(message.begin() + 26, message.end()), challenge);
}

}  // namespace
}  // namespace quill::app
