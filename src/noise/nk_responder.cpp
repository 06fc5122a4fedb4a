/*
 * Answers an NK initiator in one call, with no state left over between messages. It repeats the
 * initiator's mixing steps in the same order, opens the first payload, then adds its own ephemeral
 * and a second key agreement before sealing the reply and splitting out the ciphers.
 */
#include "noise/nk_responder.hpp"

#include "noise/symmetric_state.hpp"

namespace quill::noise {

namespace {
// The shortest first message, 48 bytes, carries an empty payload.
constexpr std::size_t kMinMessage = 32 + kTagSize;
}  // namespace

Result<NkResponderResult> nkRespond(ByteView prologue, const KeyPair& staticKey, const KeyPair& ephemeral,
                                    ByteView message, ByteView payload) {
  // Cheap checks before any key agreement.
  if (message.size() < kMinMessage) return Error("qwin: handshake message too short");
  SymmetricState state;
  state.mixHash(prologue);
  state.mixHash(staticKey.publicKey);  // pre-message: <- s
  // -> e
  auto re = parsePublicKey(message.first(32));
  if (!re) return re.error();
  state.mixHash(*re);
  // es
  auto es = x25519(staticKey, *re);
  // Pairs the static private key with the initiator's ephemeral; the initiator reaches the same
  // secret from the opposite halves.
  if (!es) return es.error();
  state.mixKey(es->view());
  // This fails if the initiator used another prologue or static key, since both went into the hash
  // or the key.
  auto initiatorPayload = state.decryptAndHash(message.subspan(32));
  if (!initiatorPayload) return Error("qwin: the handshake message didn't decrypt");
  // <- e
  state.mixHash(ephemeral.publicKey);
  Bytes reply(ephemeral.publicKey.begin(), ephemeral.publicKey.end());
  // ee
  auto ee = x25519(ephemeral, *re);
  if (!ee) return ee.error();
  state.mixKey(ee->view());
  const Bytes sealed = state.encryptAndHash(payload);
  reply.insert(reply.end(), sealed.begin(), sealed.end());
  auto [first, second] = state.split();
  return NkResponderResult{std::move(reply), std::move(*initiatorPayload), state.handshakeHash(), std::move(first),
                           std::move(second)};
}

}  // namespace quill::noise
