/*
 * Keeps the chaining key, transcript hash and cipher that both handshake roles drive in step. Each
 * key agreement replaces the chaining key and the cipher, while each public value or ciphertext is
 * folded into the hash. That hash is the associated data of the next sealed payload, so a
 * difference anywhere in the earlier transcript makes opening it fail.
 */
#include "noise/symmetric_state.hpp"

#include "noise/hkdf.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace quill::noise {

namespace {
constexpr std::string_view kProtocolName = "Noise_NK_25519_AESGCM_SHA256";
static_assert(kProtocolName.size() <= 32, "a name of up to 32 bytes is used as it is, not hashed");
}  // namespace

SymmetricState::SymmetricState() {
  h_.fill(0);
  // The name is 28 bytes, so the last 4 bytes of the hash stay zero.
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  OPENSSL_cleanse(ck_.data(), ck_.size());
  OPENSSL_cleanse(h_.data(), h_.size());
}

void SymmetricState::mixHash(ByteView data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int length = 0;
  // The old hash is fully consumed before the final step overwrites it, so h_ can be both input
  // and output.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, h_.data(), h_.size()) == 1 &&
                  EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, h_.data(), &length) == 1 && length == h_.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // SHA-256 fails only when memory runs out
}

void SymmetricState::mixKey(ByteView inputKeyMaterial) {
  const Hkdf2Outputs outputs = hkdf2(ck_, inputKeyMaterial);
  ck_ = outputs.first.bytes;
  // The new cipher starts with its counter at 0, which is sound because its key is new as well.
  c_.emplace(outputs.second.bytes);
}

Bytes SymmetricState::encryptAndHash(ByteView plaintext) {
  // Before the first mixKey there is no cipher, and the plaintext passes through unchanged but is
  // still hashed.
  Bytes ciphertext = c_ ? c_->seal(h_, plaintext) : Bytes(plaintext.begin(), plaintext.end());
  mixHash(ciphertext);
  return ciphertext;
}

Result<Bytes> SymmetricState::decryptAndHash(ByteView ciphertext) {
  Bytes plaintext;
  if (c_) {
    auto opened = c_->open(h_, ciphertext);
    if (!opened) return opened.error();
    plaintext = std::move(*opened);
  } else {
    plaintext.assign(ciphertext.begin(), ciphertext.end());
  }
  // Hashes the ciphertext, as the sender did, and only after it has been opened with the earlier
  // hash.
  mixHash(ciphertext);
  return plaintext;
}

SplitStates SymmetricState::split() const {
  const Hkdf2Outputs outputs = hkdf2(ck_, {});
  return SplitStates{CipherState(outputs.first.bytes), CipherState(outputs.second.bytes)};
}

}  // namespace quill::noise
