#include "app/connect.hpp"

#include "base/base64.hpp"

namespace quill::app {
namespace {

constexpr std::size_t kChallengeSize = 32;
constexpr std::string_view kAdmissionLabel = "qil-tunnel/1\n";

// Both exchanges of the admission on a freshly dialled connection; the caller closes it on failure.
Task<Result<void>> admit(qwin::Records& records, const std::string& domain, const Ed25519Key& siteKey,
                         std::chrono::steady_clock::duration answerTimeout) {
  qwin::Fields request = tunnelRequest(domain);
  if (auto sent = co_await qwin::writeHead(records, request); !sent) co_return sent.error();
  auto challengeAnswer = co_await qwin::answer(records, answerTimeout);
  if (!challengeAnswer) co_return challengeAnswer.error();

  const auto challenge = findChallenge(*challengeAnswer);
  // Since decoding keeps the bytes before a fault, the length decides: a field that breaks off
  // after 31 bytes fails here, one that breaks off after exactly 32 passes.
  if (!challenge || challenge->size() != kChallengeSize) co_return Error("the gateway sent no challenge");

  const auto signature = ed25519Sign(siteKey, admissionMessage(domain, *challenge));
  // The proof is added to the same field list, so the second head carries the three original
  // fields first, unchanged, and the proof last.
  request.push_back({"qil-proof", encodeBase64(signature)});
  if (auto sent = co_await qwin::writeHead(records, request); !sent) co_return sent.error();
  auto verdict = co_await qwin::answer(records, answerTimeout);
  if (!verdict) co_return verdict.error();
  if (!admitsComputer(*verdict)) co_return Error("the gateway didn't accept this computer");
  co_return Result<void>{};
}

}  // namespace

qwin::Fields tunnelRequest(std::string_view domain) {
  return {{":method", "TUNNEL"}, {":name", std::string(domain)}, {":path", "/"}};
}

std::optional<Bytes> findChallenge(const qwin::Fields& answer) {
  std::optional<Bytes> challenge;
  for (const auto& field : answer) {
    // The decoder's fault is disregarded on purpose: what counts is how many bytes came out before it.
    if (field.name == "qil-challenge") challenge = decodeBase64Partial(field.value).bytes;
  }
  return challenge;
}

Bytes admissionMessage(std::string_view domain, ByteView challenge) {
  Bytes message;
  // For "my-site.qil" and a 32-byte challenge this is 13 + 11 + 1 + 32 = 57 bytes.
  message.reserve(kAdmissionLabel.size() + domain.size() + 1 + challenge.size());
  const auto label = asBytes(kAdmissionLabel);
  message.insert(message.end(), label.begin(), label.end());
  const auto name = asBytes(domain);
  message.insert(message.end(), name.begin(), name.end());
  message.push_back('\n');
  message.insert(message.end(), challenge.begin(), challenge.end());
  return message;
}

bool admitsComputer(const qwin::Fields& answer) {
  // The emptiness test must come first, as front() on an empty list is undefined.
  return !answer.empty() && answer.front() == qwin::Field{":status", "200"};
}

Task<Result<std::unique_ptr<qwin::StreamConn>>> connect(const zone::Zone& zone, const std::string& gateway,
                                                        const std::string& domain, const Ed25519Key& siteKey,
                                                        qwin::Limits limits, const ConnectSteps& steps) {
  // A cycle starts only with a gateway key; without one there is nothing to dial, so fail rather than guess.
  if (zone.QWIN.empty()) co_return Error("the list of domains names no gateway key");
  auto gatewayKey = decodeBase64(zone.QWIN.front());
  if (!gatewayKey) co_return gatewayKey.error();

  auto executor = co_await asio::this_coro::executor;
  std::function<void()> onConnected;
  if (steps) onConnected = [&steps] { steps(monitor::ConnectStep::handshaking); };
  auto dialed = co_await qwin::dialQWIN(executor, gateway, *gatewayKey, limits, std::move(onConnected));
  if (!dialed) co_return dialed.error();
  std::unique_ptr<qwin::Records> records = std::move(*dialed);
  if (steps) steps(monitor::ConnectStep::admitting);

  if (auto admitted = co_await admit(*records, domain, siteKey, limits.answer); !admitted) {
    records->close();
    co_return admitted.error();
  }
  co_return std::make_unique<qwin::StreamConn>(std::move(records), limits.streamRead);
}

}  // namespace quill::app
