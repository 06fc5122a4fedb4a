/*
 * Decides whether a new connection gets the tunnel it asks for. admit reads a first request, sends
 * a random challenge, reads a second request carrying a signature and answers with status 200 or a
 * REFUSE record. The judging does no I/O: requestedDomain checks the form of both requests, and
 * judgeProof finds the domain's key in the list and verifies the signature over proofMessage. The
 * order is fixed, since the proof must cover the challenge sent just before it.
 */
#include "standin/admission.hpp"

#include "base/base64.hpp"
#include "base/ed25519.hpp"
#include "qwin/control_records.hpp"

#include <openssl/rand.h>

#include <array>

namespace quill::standin {
namespace {

constexpr std::string_view kNoSuchDomain = "no such domain";
constexpr std::string_view kProofMismatch = "the proof doesn't match the domain's key";

// The last of several equal names wins: ":name" a followed by ":name" b gives b. An absent field
// gives nullopt, which is distinct from an empty value.
std::optional<std::string> lastValue(const qwin::Fields& fields, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& field : fields) {
    if (field.name == name) value = field.value;
  }
  return value;
}

Task<Result<void>> sendRefuse(qwin::Records& records, std::string_view reason) {
  // One type byte, then the text with no terminator, so "no such domain" makes a record of 15
  // bytes.
  Bytes record{qwin::kRefuse};
  const auto text = asBytes(reason);
  record.insert(record.end(), text.begin(), text.end());
  if (auto written = co_await records.write(record); !written) co_return written;
  co_return co_await records.flush();
}

// Returns the admission unchanged once the REFUSE is written and flushed. If sending fails, the
// outcome becomes failed and the detail is the I/O error instead of the reason.
Task<Admission> refuse(qwin::Records& records, Admission admission) {
  if (auto sent = co_await sendRefuse(records, admission.detail); !sent) {
    co_return Admission{Admission::Outcome::failed, admission.domain, sent.error().message()};
  }
  co_return admission;
}

}  // namespace

Result<std::string> requestedDomain(const qwin::Fields& request) {
  // A missing field is nullopt, which equals no text, so it is refused like a wrong value.
  if (lastValue(request, ":method") != "TUNNEL" || lastValue(request, ":path") != "/") {
    return Error("not a tunnel request");
  }
  const auto domain = lastValue(request, ":name");
  if (!domain || domain->empty()) return Error("the tunnel request names no domain");
  return Result<std::string>(boost::system::in_place_value, *domain);
}

Bytes proofMessage(std::string_view domain, ByteView challenge) {
  // For a.qil and a 32-byte challenge this gives 13 + 6 + 32 = 51 bytes. The challenge goes in
  // raw, so a client must undo the Base64 it arrives in before signing.
  Bytes message = toBytes("qil-tunnel/1\n" + std::string(domain) + "\n");
  message.insert(message.end(), challenge.begin(), challenge.end());
  return message;
}

Verdict judgeProof(const zone::Zone& list, std::string_view domain, ByteView challenge,
                   const qwin::Fields& request) {
  auto again = requestedDomain(request);
  if (!again) return {Verdict::Kind::refuse, again.error().message()};
  // The challenge was issued for the first request's domain, so the name can't be switched between
  // the requests.
  if (*again != domain) return {Verdict::Kind::refuse, "the second request names another domain"};
  const auto entry = list.Names.find(std::string(domain));
  if (entry == list.Names.end()) return {Verdict::Kind::refuse, std::string(kNoSuchDomain)};
  const auto key = decodeBase64(entry->second.Tunnel);
  const auto proof = decodeBase64(lastValue(request, "qil-proof").value_or(""));
  // Both values are dereferenced only after they have decoded. A listed key that isn't valid
  // Base64 ends as badProof too, just like a wrong signature.
  if (!key || !proof || !ed25519Verify(*key, proofMessage(domain, challenge), *proof)) {
    return {Verdict::Kind::badProof, std::string(kProofMismatch)};
  }
  return {};
}

Task<Admission> admit(qwin::Records& records, std::function<const zone::Zone&()> currentList,
                      std::optional<std::string> forcedRefusal, qwin::Limits limits) {
  using Outcome = Admission::Outcome;
  auto first = co_await qwin::answer(records, limits.answer);
  if (!first) co_return Admission{Outcome::failed, {}, first.error().message()};
  auto domain = requestedDomain(*first);
  // Refusals are named before they are awaited on: g++ 12 destroys a braced temporary in a co_await twice.
  if (!domain) {
    const Admission refusal{Outcome::refused, {}, domain.error().message()};
    co_return co_await refuse(records, refusal);
  }

  std::array<std::uint8_t, 32> challenge;
  // Anything but 1 means the buffer wasn't filled with random bytes, and a predictable challenge
  // would let an old proof be replayed.
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
    co_return Admission{Outcome::failed, *domain, "the random source failed"};
  }
  const qwin::Fields challengeAnswer{{"qil-challenge", encodeBase64(challenge)}};
  if (auto sent = co_await qwin::writeHead(records, challengeAnswer); !sent) {
    co_return Admission{Outcome::failed, *domain, sent.error().message()};
  }

  auto second = co_await qwin::answer(records, limits.answer);
  if (!second) co_return Admission{Outcome::failed, *domain, second.error().message()};
  Admission verdict{Outcome::admitted, *domain, {}};
  // Checked only after the second request has arrived, so the client goes through the full
  // exchange. The list isn't asked and the proof isn't judged.
  if (forcedRefusal) {
    verdict = {Outcome::refused, *domain, *forcedRefusal};
  } else if (const auto judged = judgeProof(currentList(), *domain, challenge, *second);
             judged.kind != Verdict::Kind::accept) {
    verdict = {judged.kind == Verdict::Kind::badProof ? Outcome::badProof : Outcome::refused, *domain, judged.reason};
  }
  if (verdict.outcome != Outcome::admitted) co_return co_await refuse(records, verdict);

  const qwin::Fields acceptance{{":status", "200"}};
  // A good proof still ends as failed if the acceptance can't be sent.
  if (auto sent = co_await qwin::writeHead(records, acceptance); !sent) {
    co_return Admission{Outcome::failed, *domain, sent.error().message()};
  }
  co_return verdict;
}

}  // namespace quill::standin
