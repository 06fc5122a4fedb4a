#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <array>

namespace quill {

// An Ed25519 private key as RFC 8032 lays it out: the 32-byte seed, then the 32-byte public key. A key has
// one owner: it is never copied, only moved (which wipes the source), and its bytes are wiped when it goes.
// Whoever else needs it borrows it by reference.
struct Ed25519Key {
  std::array<std::uint8_t, 64> bytes{};

  Ed25519Key() = default;
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;
  Ed25519Key(Ed25519Key&& other) noexcept;
  Ed25519Key& operator=(Ed25519Key&& other) noexcept;
  ~Ed25519Key();

  ByteView seed() const { return ByteView(bytes).first(32); }
  ByteView publicKey() const { return ByteView(bytes).last(32); }
};

// Derives the key pair from a 32-byte seed.
Result<Ed25519Key> ed25519FromSeed(ByteView seed);
// A new key from the system's secure random source.
Result<Ed25519Key> ed25519Generate();
// Pure Ed25519 (no pre-hashing, no context): 64 bytes.
std::array<std::uint8_t, 64> ed25519Sign(const Ed25519Key& key, ByteView message);
// False for a key or signature of the wrong length, too.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace quill
