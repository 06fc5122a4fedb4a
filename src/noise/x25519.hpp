#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "noise/secret.hpp"

#include <array>
#include <cstdint>

namespace quill::noise {

using PublicKey = std::array<std::uint8_t, 32>;
using SharedSecret = Secret<32>;

// An X25519 key pair; the private half is wiped when the pair is destroyed.
struct KeyPair {
  std::array<std::uint8_t, 32> privateKey;
  PublicKey publicKey;

  ~KeyPair();
};

// A new X25519 key pair from the system's secure random source. Safe to call from several threads.
Result<KeyPair> generateKeyPair();
// The key pair of a given 32-byte private key (fixed ephemerals of test vectors, stored static keys).
Result<KeyPair> keyPairFromPrivate(ByteView privateKey);

// Takes bytes as an X25519 public key: exactly 32 bytes, no other test.
Result<PublicKey> parsePublicKey(ByteView bytes);

// The X25519 shared secret; an all-zero result (the peer's key is a low-order point) is an error.
Result<SharedSecret> x25519(const KeyPair& own, const PublicKey& peer);

}  // namespace quill::noise
