#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "noise/cipher_state.hpp"
#include "noise/x25519.hpp"

namespace quill::noise {

struct NkResponderResult {
  Bytes reply;             // the ephemeral public key, then the sealed payload
  Bytes initiatorPayload;  // what the initiator sent in its first message
  Key handshakeHash;
  CipherState first;   // initiator to responder
  CipherState second;  // responder to initiator
};

// Noise_NK_25519_AESGCM_SHA256, responder: reads -> e, es and answers <- e, ee with `payload`.
// The ephemeral key is the caller's, so fixed test vectors can be replayed.
Result<NkResponderResult> nkRespond(ByteView prologue, const KeyPair& staticKey, const KeyPair& ephemeral,
                                    ByteView message, ByteView payload);

}  // namespace quill::noise
