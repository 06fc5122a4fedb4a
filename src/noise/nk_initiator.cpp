/*
 * Runs the initiator's half of the NK handshake in two steps. The first mixes the prologue and the
 * responder's key into a symmetric state, adds a new ephemeral and one key agreement, and seals
 * the payload. The state and ephemeral then wait on the heap inside the continuation, which takes
 * the reply, adds the second agreement and splits the result into two ciphers. Both peers must mix
 * the same values in the same order, or decryption fails.
 */
#include "noise/nk_initiator.hpp"

#include "noise/ephemeral_key_source.hpp"
#include "noise/symmetric_state.hpp"
#include "noise/x25519.hpp"

#include <algorithm>

namespace quill::noise {

namespace {
// 48 bytes: the ephemeral key and the tag of an empty payload.
constexpr std::size_t kMinReply = 32 + kTagSize;
}  // namespace

struct NkFinish::Handshake {
  SymmetricState symmetric;
  KeyPair ephemeral;

  explicit Handshake(const KeyPair& e) : ephemeral(e) {}
};

NkFinish::NkFinish(std::unique_ptr<Handshake> handshake) : handshake_(std::move(handshake)) {}
NkFinish::NkFinish(NkFinish&&) noexcept = default;
NkFinish& NkFinish::operator=(NkFinish&&) noexcept = default;
NkFinish::~NkFinish() = default;

Result<NkInitiation> nkInitiate(ByteView prologue, ByteView responderKey, ByteView payload) {
  auto rs = parsePublicKey(responderKey);
  if (!rs) return rs.error();
  auto ephemeral = ephemeralKeySource()();
  if (!ephemeral) return ephemeral.error();
  auto handshake = std::make_unique<NkFinish::Handshake>(*ephemeral);
  SymmetricState& state = handshake->symmetric;
  state.mixHash(prologue);
  state.mixHash(*rs);  // pre-message: <- s
  // -> e
  state.mixHash(handshake->ephemeral.publicKey);
  // es
  auto es = x25519(handshake->ephemeral, *rs);
  if (!es) return es.error();
  state.mixKey(es->view());
  Bytes message(handshake->ephemeral.publicKey.begin(), handshake->ephemeral.publicKey.end());
  // Sealed under the es key, with the hash so far as associated data. An empty payload still
  // yields a 16-byte tag, so the message is then 48 bytes.
  const Bytes sealed = state.encryptAndHash(payload);
  message.insert(message.end(), sealed.begin(), sealed.end());
  return NkInitiation{std::move(message), NkFinish(std::move(handshake))};
}

Result<NkInitiatorResult> NkFinish::operator()(ByteView reply) && {
  // Taking ownership first means that a failed attempt uses up the handshake too, and its secrets
  // are wiped on every return path.
  const std::unique_ptr<Handshake> handshake = std::move(handshake_);
  if (!handshake) return Error("qwin: the handshake was already finished");
  if (reply.size() < kMinReply) return Error("qwin: handshake reply too short");
  SymmetricState& state = handshake->symmetric;
  // <- e
  auto re = parsePublicKey(reply.first(32));
  if (!re) return re.error();
  state.mixHash(*re);
  // ee
  auto ee = x25519(handshake->ephemeral, *re);
  if (!ee) return ee.error();
  state.mixKey(ee->view());
  // Authentication succeeds only if the responder derived the same es secret, which takes its
  // static private key.
  auto payload = state.decryptAndHash(reply.subspan(32));
  if (!payload) return Error("qwin: the gateway didn't prove its key");
  auto [first, second] = state.split();
  return NkInitiatorResult{std::move(*payload), state.handshakeHash(), std::move(first), std::move(second)};
}

}  // namespace quill::noise
