#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace quill::noise {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
using Key = std::array<std::uint8_t, kKeySize>;

// One direction's AES-256-GCM cipher and its 64-bit counter. Move-only: a copy would reuse nonces.
// The counter cannot be set from outside; it advances on every seal and on every successful open.
class CipherState {
 public:
  explicit CipherState(const Key& key);  // newCipherState
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  ~CipherState();

  // 4 zero bytes, then the counter big-endian.
  std::array<std::uint8_t, 12> nonce() const;
  std::uint64_t counter() const noexcept { return n_; }

  // Ciphertext followed by the tag: plaintext.size() + 16 bytes.
  Bytes seal(ByteView ad, ByteView plaintext);
  // The same into `out`, which has room for plaintext.size() + 16 bytes (it may be the plaintext's own buffer).
  void sealInto(ByteView ad, ByteView plaintext, std::uint8_t* out);
  // The plaintext, or "qwin: a record didn't decrypt"; on failure the counter stays.
  Result<Bytes> open(ByteView ad, ByteView ciphertext);
  // The same into `out` (room for ciphertext.size() - 16 bytes; may alias the ciphertext); returns the length.
  // Nothing in `out` is meaningful unless it succeeds.
  Result<std::size_t> openInto(ByteView ad, ByteView ciphertext, std::uint8_t* out);

 private:
  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  std::uint64_t n_ = 0;
};

}  // namespace quill::noise
