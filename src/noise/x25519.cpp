/*
 * Wraps OpenSSL's X25519 support in fixed-size keys and Result errors. Generated and supplied
 * private keys take the same path, which derives the public half, so a returned pair always
 * matches. Key agreement builds the library's key objects anew from raw bytes on each call, and no
 * state is kept between calls. Owning pointers free those objects on every return path.
 */
#include "noise/x25519.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

namespace quill::noise {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The library's own reason, and its error queue emptied: the queue is per thread and would mislead later callers.
Error libraryError(const char* what) {
  char text[256] = "unknown error";
  // Reports the oldest queued error; with an empty queue the text stays "unknown error".
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error(std::string("x25519: ") + what + ": " + text);
}

}  // namespace

// Because this destructor is declared, KeyPair has no implicit move: moving one copies it, and
// each copy wipes its own private half.
KeyPair::~KeyPair() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }

Result<KeyPair> generateKeyPair() {
  Secret<32> privateKey;
  if (RAND_priv_bytes(privateKey.bytes.data(), static_cast<int>(privateKey.bytes.size())) != 1) {
    return libraryError("random source");
  }
  // Any 32 random bytes will do, since X25519 itself clamps the scalar when it is used.
  return keyPairFromPrivate(privateKey.view());
}

Result<KeyPair> keyPairFromPrivate(ByteView privateKey) {
  if (privateKey.size() != 32) {
    return Error("x25519: a private key is 32 bytes, not " + std::to_string(privateKey.size()));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return libraryError("private key");
  KeyPair pair;
  std::copy(privateKey.begin(), privateKey.end(), pair.privateKey.begin());
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t length = pair.publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &length) != 1 || length != 32) {
    return libraryError("public key");
  }
  return pair;
}

// Low-order points pass here and are rejected later, by the all-zero check in x25519.
Result<PublicKey> parsePublicKey(ByteView bytes) {
  if (bytes.size() != 32) return Error("x25519: a public key is 32 bytes, not " + std::to_string(bytes.size()));
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<SharedSecret> x25519(const KeyPair& own, const PublicKey& peer) {
  // Only the private half of own is read; its public half plays no part in the result.
  Pkey privateKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.privateKey.data(), 32));
  if (!privateKey) return libraryError("private key");
  Pkey peerKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!peerKey) return libraryError("public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(privateKey.get(), nullptr));
  SharedSecret secret;
  std::size_t length = secret.bytes.size();
  // The order matters: the context is tested for null first, then it must be initialised and given
  // the peer before it can derive. The first failure stops the chain.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.bytes.data(), &length) != 1 || length != secret.bytes.size()) {
    return libraryError("key agreement");
  }
  // A low-order peer key gives zeros; some OpenSSL paths catch it, this check does not depend on which.
  static constexpr std::array<std::uint8_t, 32> zeros{};
  // The comparison takes the same time wherever the bytes differ, so timing tells nothing about
  // the secret.
  if (CRYPTO_memcmp(secret.bytes.data(), zeros.data(), zeros.size()) == 0) {
    return Error("x25519: key agreement: the shared secret is all zeros (a low-order public key)");
  }
  return secret;
}

}  // namespace quill::noise
