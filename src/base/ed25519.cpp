/*
 * Wraps OpenSSL's Ed25519 functions behind plain byte arrays. A key is derived from its seed once
 * and kept as 64 bytes; signing and verifying build a short-lived OpenSSL key from the half they
 * need. Smart pointers free the OpenSSL objects on every return path. Derivation and generation
 * report failures as errors, verification answers false, and signing aborts the process.
 */
#include "base/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace quill {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes the oldest entry off the calling thread's OpenSSL error queue, so it has to run before
// anything clears that queue.
Error opensslError(const char* what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return Error(std::string(what) + ": " + text);
}

}  // namespace

Ed25519Key::Ed25519Key(Ed25519Key&& other) noexcept : bytes(other.bytes) {
  // Moving a std::array copies its bytes, so the source would still hold the secret.
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is not
  // read again.
  OPENSSL_cleanse(other.bytes.data(), other.bytes.size());
}

Ed25519Key& Ed25519Key::operator=(Ed25519Key&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the key.
  if (this != &other) {
    bytes = other.bytes;
    OPENSSL_cleanse(other.bytes.data(), other.bytes.size());
  }
  return *this;
}

Ed25519Key::~Ed25519Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Result<Ed25519Key> ed25519FromSeed(ByteView seed) {
  if (seed.size() != 32) return Error("ed25519: bad seed length " + std::to_string(seed.size()));
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return opensslError("ed25519");
  Ed25519Key result;
  std::copy(seed.begin(), seed.end(), result.bytes.begin());
  // Goes in as the room available in the second half of the array and comes back as the number of
  // bytes written.
  std::size_t length = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), result.bytes.data() + 32, &length) != 1 || length != 32) {
    return opensslError("ed25519");
  }
  return result;
}

Result<Ed25519Key> ed25519Generate() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return opensslError("random source");
  auto key = ed25519FromSeed(seed);
  // Runs whether or not the derivation succeeded, as the local array would otherwise leave the
  // seed on the stack.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

std::array<std::uint8_t, 64> ed25519Sign(const Ed25519Key& key, ByteView message) {
  std::array<std::uint8_t, 64> signature{};
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = signature.size();
  // Signing with a well-formed 32-byte seed cannot fail short of memory exhaustion.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    std::abort();
  }
  return signature;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  const bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A rejected signature can leave entries in the error queue, which a later opensslError would
  // then report as the cause of an unrelated failure.
  ERR_clear_error();
  return ok;
}

}  // namespace quill
