#pragma once

#include "base/bytes.hpp"
#include "noise/cipher_state.hpp"
#include "noise/secret.hpp"

#include <initializer_list>

namespace quill::noise {

// HMAC-SHA-256 keyed with `key` over the parts joined in order.
Secret<32> hmacSHA256(ByteView key, std::initializer_list<ByteView> parts);

struct Hkdf2Outputs {
  Secret<32> first;
  Secret<32> second;
};

// Noise's HKDF with two outputs: the first 64 bytes of RFC 5869 HKDF-SHA-256 with the chaining key as salt,
// the input key material as input and empty info.
Hkdf2Outputs hkdf2(const Key& chainingKey, ByteView inputKeyMaterial);

}  // namespace quill::noise
