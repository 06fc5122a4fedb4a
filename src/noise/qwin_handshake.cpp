/*
 * Ties the general NK handshake to this program's prologue, so that both peers must agree on the
 * gateway key before anything decrypts. The initiating side sends an empty payload and keeps the
 * rest of the handshake in a one-use continuation. The responding side finishes in a single call.
 * Each side names the split ciphers by its own direction, so one peer's sending cipher is the
 * other's receiving one.
 */
#include "noise/handshake.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace quill::noise {

namespace {
constexpr std::string_view kPrologueTag = "QWIN/1";
}  // namespace

std::array<std::uint8_t, 8> keyID(ByteView gatewayKey) {
  // Sized for the largest digest the library can write; SHA-256 fills the first 32 bytes, of which
  // 8 are kept.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(gatewayKey.data(), gatewayKey.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    std::abort();  // SHA-256 fails only when memory runs out
  }
  std::array<std::uint8_t, 8> id;
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

Bytes qwinPrologue(ByteView gatewayKey) {
  Bytes prologue(kPrologueTag.begin(), kPrologueTag.end());
  const auto id = keyID(gatewayKey);
  prologue.insert(prologue.end(), id.begin(), id.end());
  return prologue;
}

struct Finish::State {
  NkFinish nk;
};

Finish::Finish(std::unique_ptr<State> state) : state_(std::move(state)) {}
Finish::Finish(Finish&&) noexcept = default;
Finish& Finish::operator=(Finish&&) noexcept = default;
Finish::~Finish() = default;

Result<TransportStates> Finish::operator()(ByteView reply) && {
  // Empties the continuation before the reply is looked at, so a second call gets the error below
  // even if the first one failed.
  const std::unique_ptr<State> state = std::move(state_);
  if (!state) return Error("qwin: the handshake was already finished");
  auto finished = std::move(state->nk)(reply);
  if (!finished) return finished.error();
  // The gateway's payload carries nothing the program uses, whatever its length.
  return TransportStates{std::move(finished->first), std::move(finished->second)};
}

Result<Initiation> initiate(ByteView gatewayKey) {
  // The prologue hashes a key of whatever length; nkInitiate then checks that it is 32 bytes.
  auto nk = nkInitiate(qwinPrologue(gatewayKey), gatewayKey, {});
  if (!nk) return nk.error();
  return Initiation{std::move(nk->message), Finish(std::make_unique<Finish::State>(Finish::State{std::move(nk->finish)}))};
}

Result<Response> respond(const KeyPair& staticKey, ByteView message, ByteView payload) {
  // Calls generateKeyPair directly, so replacing ephemeralKeySource changes the initiator's keys
  // but not these.
  auto ephemeral = generateKeyPair();
  if (!ephemeral) return ephemeral.error();
  auto nk = nkRespond(qwinPrologue(staticKey.publicKey), staticKey, *ephemeral, message, payload);
  if (!nk) return nk.error();
  // The first split output carries initiator-to-responder traffic, hence it becomes receive here
  // but send in Finish.
  return Response{std::move(nk->reply), std::move(nk->initiatorPayload), std::move(nk->first), std::move(nk->second)};
}

}  // namespace quill::noise
