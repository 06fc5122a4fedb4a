/*
 * Derives two 32-byte secrets from a chaining key by running HMAC-SHA-256 three times. The first
 * run condenses the input under the chaining key, and its result then keys the two runs that
 * produce the outputs. Each value is held in a Secret, so the intermediate key is wiped when the
 * derivation returns.
 */
#include "noise/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

namespace quill::noise {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Fetched once and kept for the life of the process. A null result is kept as well, and hmacSHA256
// then aborts.
EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

Secret<32> hmacSHA256(ByteView key, std::initializer_list<ByteView> parts) {
  static const std::uint8_t noKey = 0;  // the library takes a null key as "keep the previous one"
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr);
  Secret<32> out;
  std::size_t length = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.empty() ? &noKey : key.data(), key.size(), params) == 1;
  // Once a step fails, ok stays false and the remaining updates and the final are skipped.
  for (ByteView part : parts) ok = ok && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_MAC_final(ctx.get(), out.bytes.data(), &length, out.bytes.size()) == 1 && length == 32;
  // Only memory exhaustion or a broken library makes HMAC-SHA-256 fail.
  if (!ok) std::abort();
  return out;
}

Hkdf2Outputs hkdf2(const Key& chainingKey, ByteView inputKeyMaterial) {
  static constexpr std::uint8_t one = 0x01;
  static constexpr std::uint8_t two = 0x02;
  const Secret<32> temp = hmacSHA256(chainingKey, {inputKeyMaterial});
  Hkdf2Outputs outputs;
  outputs.first = hmacSHA256(temp.view(), {ByteView(&one, 1)});
  // The second output also covers the first, so it has to be computed after it.
  outputs.second = hmacSHA256(temp.view(), {outputs.first.view(), ByteView(&two, 1)});
  return outputs;
}

}  // namespace quill::noise
