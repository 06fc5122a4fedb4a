#include "noise/cipher_state.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>

namespace quill::noise {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kChunk = INT_MAX / 2;  // EVP lengths are ints; larger inputs go through in pieces

// Fetched once: an implicit fetch on every init would cost more than a small record's encryption.
const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Failures of AES-GCM under a set key only come from memory exhaustion or a broken library.
[[noreturn]] void cipherFailed() { std::abort(); }

}  // namespace

struct CipherState::Cipher {
  EVP_CIPHER_CTX* ctx = nullptr;

  explicit Cipher(const Key& key) : ctx(EVP_CIPHER_CTX_new()) {
    // The key is expanded once here; each message then only sets its nonce.
    if (ctx == nullptr || aes256gcm() == nullptr ||
        EVP_CipherInit_ex(ctx, aes256gcm(), nullptr, key.data(), nullptr, 1) != 1) {
      cipherFailed();
    }
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule

  // Sets the nonce and the direction; the key stays.
  void start(const std::array<std::uint8_t, kNonceSize>& iv, int encrypt) {
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), encrypt) != 1) cipherFailed();
  }

  // Associated data when out is null. False only when the library refuses.
  bool update(ByteView in, std::uint8_t* out) {
    while (!in.empty()) {
      const std::size_t piece = std::min(in.size(), kChunk);
      int written = 0;
      if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(piece)) != 1) return false;
      in = in.subspan(piece);
      if (out != nullptr) out += piece;
    }
    return true;
  }
};

CipherState::CipherState(const Key& key) : cipher_(std::make_unique<Cipher>(key)) {}
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;
CipherState::~CipherState() = default;

std::array<std::uint8_t, 12> CipherState::nonce() const {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n_ >> (56 - 8 * i));
  return nonce;
}

Bytes CipherState::seal(ByteView ad, ByteView plaintext) {
  Bytes out(plaintext.size() + kTagSize);
  sealInto(ad, plaintext, out.data());
  return out;
}

void CipherState::sealInto(ByteView ad, ByteView plaintext, std::uint8_t* out) {
  // The last counter value would wrap to a nonce already used; no connection lives that long.
  if (n_ == std::numeric_limits<std::uint64_t>::max()) std::abort();
  cipher_->start(nonce(), 1);
  int written = 0;
  if (!cipher_->update(ad, nullptr) || !cipher_->update(plaintext, out) ||
      EVP_EncryptFinal_ex(cipher_->ctx, out + plaintext.size(), &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_->ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    cipherFailed();
  }
  ++n_;
}

Result<Bytes> CipherState::open(ByteView ad, ByteView ciphertext) {
  if (ciphertext.size() < kTagSize) return Error("qwin: a record didn't decrypt");
  Bytes plaintext(ciphertext.size() - kTagSize);
  auto length = openInto(ad, ciphertext, plaintext.data());
  if (!length) return length.error();
  return plaintext;
}

Result<std::size_t> CipherState::openInto(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (ciphertext.size() < kTagSize || n_ == std::numeric_limits<std::uint64_t>::max()) {
    return Error("qwin: a record didn't decrypt");
  }
  const std::size_t length = ciphertext.size() - kTagSize;
  // Copied first: decrypting in place must not touch the tag before the library reads it.
  std::array<std::uint8_t, kTagSize> tag;
  std::copy_n(ciphertext.data() + length, kTagSize, tag.begin());
  cipher_->start(nonce(), 0);
  int written = 0;
  // GCM writes the plaintext before it checks the tag: nothing of it counts until the final step succeeds.
  const bool ok = cipher_->update(ad, nullptr) && cipher_->update(ciphertext.first(length), out) &&
                  EVP_CIPHER_CTX_ctrl(cipher_->ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                      tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(cipher_->ctx, out + length, &written) == 1;
  if (!ok) {
    OPENSSL_cleanse(out, length);  // unauthenticated plaintext never reaches anyone
    ERR_clear_error();
    return Error("qwin: a record didn't decrypt");
  }
  ++n_;
  return length;
}

}  // namespace quill::noise
