/*
 * Plays the gateway end of a tunnel in tests. acceptLoop starts one handleConnection task per
 * socket; that does the handshake, records a GatewayVisit and runs admitAndServe: first request,
 * challenge, second request with the proof, verdict, then HTTP/2 until the connection ends. The
 * tasks and the CycleGateway share one State by shared_ptr, so tasks still winding down after the
 * gateway object is destroyed have valid data. stop() closes the acceptor and the open
 * connections, and the tasks end when their pending reads fail.
 */
#include "support/cycle_gateway.hpp"

#include "base/base64.hpp"
#include "base/ed25519.hpp"
#include "base/spawn.hpp"
#include "support/accept_next.hpp"
#include "noise/handshake.hpp"
#include "qwin/accept.hpp"
#include "qwin/wire.hpp"

#include <openssl/rand.h>

#include <set>
#include <stdexcept>

namespace quill::test {

using tcp = asio::ip::tcp;

struct CycleGateway::State {
  explicit State(asio::any_io_executor executor) : acceptor(executor) {}

  tcp::acceptor acceptor;
  noise::KeyPair staticKey{};
  Bytes sitePublicKey;
  CycleGatewayScript script;
  std::vector<std::shared_ptr<GatewayVisit>> visits;
  // Connections between handshake and close, kept so that dropAll can reach them.
  std::set<std::shared_ptr<qwin::Records>> open;
  int admitted = 0;
};

namespace {

constexpr auto kPatience = std::chrono::seconds(10);  // the gateway's own wait for the program

// Waits until the program closes the connection (a read fails), noting that it did.
Task<> awaitProgramClose(qwin::Records& records, GatewayVisit& visit) {
  for (;;) {
    auto record = co_await records.read(kPatience);
    if (!record) break;
  }
  // Records already closed on this side, as by dropAll, also make the read fail; that must not
  // count as the program's doing.
  visit.endedByProgram = !records.closed();
}

Task<bool> refuse(qwin::Records& records, const std::string& reason) {
  Bytes record{qwin::kRefuse};
  const auto text = asBytes(reason);
  record.insert(record.end(), text.begin(), text.end());
  if (!co_await records.write(record)) co_return false;
  co_return static_cast<bool>(co_await records.flush());
}

std::optional<std::string> fieldValue(const qwin::Fields& fields, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& field : fields) {
    // No break here: when a name occurs twice, the last value wins.
    if (field.name == name) value = field.value;
  }
  return value;
}

// The message a gateway checks "qil-proof" against, built here on its own rather than with the program's code.
Bytes expectedMessage(const std::string& domain, ByteView challenge) {
  // For the domain "a.test" the message is 13 + 7 + 32 = 52 bytes, the number that ends up in
  // signedBytes.
  std::string text = "qil-tunnel/1\n" + domain + "\n";
  Bytes message = toBytes(text);
  message.insert(message.end(), challenge.begin(), challenge.end());
  return message;
}

Task<> admitAndServe(std::shared_ptr<CycleGateway::State> state, qwin::Records& records, GatewayVisit& visit) {
  // A copy, so that changing script() while this connection runs affects only connections that get
  // here later.
  const CycleGatewayScript script = state->script;
  auto first = co_await qwin::answer(records, kPatience);
  if (!first) co_return;
  visit.firstRequest = *first;
  if (script.silentFirst) co_return co_await awaitProgramClose(records, visit);
  if (script.refuseFirst) {
    if (co_await refuse(records, *script.refuseFirst)) co_await awaitProgramClose(records, visit);
    co_return;
  }

  Bytes challenge(32);
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) throw std::runtime_error("RAND_bytes");
  // A script may send other fields, but the proof is still checked against the 32 random bytes
  // above.
  const qwin::Fields challengeFields = script.challengeFields
                                           ? script.challengeFields(challenge)
                                           : qwin::Fields{{"qil-challenge", encodeBase64(challenge)}};
  if (!co_await qwin::writeHead(records, challengeFields)) co_return;

  auto second = co_await qwin::answer(records, kPatience);
  if (!second) {
    visit.endedByProgram = !records.closed();
    co_return;
  }
  visit.secondRequest = *second;
  const auto domain = fieldValue(*second, ":name").value_or("");
  const auto message = expectedMessage(domain, challenge);
  visit.signedBytes = message.size();
  const auto proof = decodeBase64(fieldValue(*second, "qil-proof").value_or(""));
  visit.proofValid = proof && ed25519Verify(state->sitePublicKey, message, *proof);

  // A scripted refusal also hits a valid proof, and its reason is used first; a bad proof is
  // refused without any script.
  if (script.refuseSecond || !visit.proofValid) {
    const std::string reason = script.refuseSecond.value_or("the proof didn't verify");
    if (co_await refuse(records, reason)) co_await awaitProgramClose(records, visit);
    co_return;
  }
  if (!co_await qwin::writeHead(records, script.verdict)) co_return;
  visit.verdictSent = true;
  // Returning lets handleConnection close the connection, and admitted stays as it was.
  if (script.then == CycleGatewayScript::Then::drop) co_return;
  ++state->admitted;
  co_await runGatewayHttp2Client(records, domain, visit.request);
  visit.endedByProgram = !records.closed();
}

Task<> handleConnection(std::shared_ptr<CycleGateway::State> state, tcp::socket socket) {
  auto accepted = co_await qwin::acceptQWIN(std::move(socket), state->staticKey);
  if (!accepted) co_return;
  // This reference keeps the records alive for admitAndServe, which takes them by plain reference.
  const std::shared_ptr<qwin::Records> records = std::move(*accepted);
  const auto visit = std::make_shared<GatewayVisit>();
  state->visits.push_back(visit);
  state->open.insert(records);
  co_await admitAndServe(state, *records, *visit);
  records->close();
  visit->ended = true;
  state->open.erase(records);
}

Task<> acceptLoop(std::shared_ptr<CycleGateway::State> state) {
  for (;;) {
    auto socket = co_await acceptNext(state->acceptor);
    if (!socket) co_return;
    // Its own task, so a slow or silent connection doesn't hold up the next accept.
    spawnLogged(state->acceptor.get_executor(), handleConnection(state, std::move(*socket)), "test gateway connection");
  }
}

}  // namespace

CycleGateway::CycleGateway(asio::any_io_executor executor, Bytes sitePublicKey, const std::string& host,
                           std::uint16_t port, std::optional<noise::KeyPair> staticKey)
    : state_(std::make_shared<State>(executor)) {
  if (!staticKey) {
    auto key = noise::generateKeyPair();
    if (!key) throw std::runtime_error(key.error().message());
    staticKey = *key;
  }
  state_->staticKey = *staticKey;
  state_->sitePublicKey = std::move(sitePublicKey);
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so port() is known at once and clients may
  // connect before acceptLoop first runs.
  state_->acceptor.listen();
  spawnLogged(executor, acceptLoop(state_), "test gateway");
}

CycleGateway::~CycleGateway() { stop(); }

// With port 0 given, this is the port the system picked; asio throws once the acceptor is closed,
// so ask before stop().
std::uint16_t CycleGateway::port() const { return state_->acceptor.local_endpoint().port(); }

std::string CycleGateway::keyText() const { return encodeBase64(state_->staticKey.publicKey); }

const noise::KeyPair& CycleGateway::staticKey() const { return state_->staticKey; }

CycleGatewayScript& CycleGateway::script() { return state_->script; }

const std::vector<std::shared_ptr<GatewayVisit>>& CycleGateway::visits() const { return state_->visits; }

int CycleGateway::admittedCount() const { return state_->admitted; }

int CycleGateway::openCount() const { return static_cast<int>(state_->open.size()); }

void CycleGateway::dropAll() {
  for (const auto& records : state_->open) records->close();
}

void CycleGateway::stop() {
  boost::system::error_code ignored;
  // The error_code overload doesn't throw, which matters as the destructor calls this too, perhaps
  // after the test already did.
  state_->acceptor.close(ignored);
  dropAll();
}

}  // namespace quill::test
