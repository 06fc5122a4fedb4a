#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "noise/cipher_state.hpp"

#include <optional>

namespace quill::noise {

struct SplitStates {
  CipherState first;
  CipherState second;
};

// The handshake's running state: chaining key, handshake hash and the current cipher, if any.
// Not copyable or movable: it lives where the handshake is, and is wiped when the handshake ends.
class SymmetricState {
 public:
  SymmetricState();  // newSymmetricState for Noise_NK_25519_AESGCM_SHA256
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;
  ~SymmetricState();

  void mixHash(ByteView data);
  void mixKey(ByteView inputKeyMaterial);
  Bytes encryptAndHash(ByteView plaintext);
  // The cipher's error when the ciphertext does not authenticate; the hash then stays as it was.
  Result<Bytes> decryptAndHash(ByteView ciphertext);
  SplitStates split() const;

  const Key& handshakeHash() const noexcept { return h_; }

 private:
  Key ck_;
  Key h_;
  std::optional<CipherState> c_;
};

}  // namespace quill::noise
