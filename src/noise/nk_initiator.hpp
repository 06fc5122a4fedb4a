#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "noise/cipher_state.hpp"

#include <memory>

namespace quill::noise {

// What the initiator has once the responder's reply authenticated.
struct NkInitiatorResult {
  Bytes responderPayload;
  Key handshakeHash;
  CipherState first;   // initiator to responder
  CipherState second;  // responder to initiator
};

// The second half of an NK initiator handshake: takes the responder's reply, once.
class NkFinish {
 public:
  struct Handshake;
  explicit NkFinish(std::unique_ptr<Handshake> handshake);
  NkFinish(NkFinish&&) noexcept;
  NkFinish& operator=(NkFinish&&) noexcept;
  ~NkFinish();

  // "qwin: handshake reply too short", "qwin: the gateway didn't prove its key" or a key agreement error.
  Result<NkInitiatorResult> operator()(ByteView reply) &&;

 private:
  std::unique_ptr<Handshake> handshake_;
};

struct NkInitiation {
  Bytes message;  // the ephemeral public key, then the sealed payload
  NkFinish finish;
};

// Noise_NK_25519_AESGCM_SHA256, initiator: -> e, es with `payload`. The ephemeral comes from
// ephemeralKeySource, which is not called when the responder's key is not 32 bytes.
Result<NkInitiation> nkInitiate(ByteView prologue, ByteView responderKey, ByteView payload);

}  // namespace quill::noise
