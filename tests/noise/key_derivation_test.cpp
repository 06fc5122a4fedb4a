// HMAC, HKDF and the symmetric state against independent computations by OpenSSL's own HKDF.

#include "hex.hpp"

#include "noise/hkdf.hpp"
#include "noise/symmetric_state.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

namespace quill::noise {
namespace {

using test::hex;
using test::unhex;

// RFC 5869 HKDF-SHA-256, salt = chaining key, empty info, 64 bytes.
Bytes referenceHkdf(ByteView salt, ByteView ikm) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // OpenSSL wants a writable char pointer here, hence an array and not a literal. The length 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // An empty view may carry a null pointer, so empty key material is passed as this address with
  // length 0.
  const std::uint8_t empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(ikm.empty() ? &empty : ikm.data()), ikm.size()),
      OSSL_PARAM_construct_end()};
  // Two SHA-256 blocks of output, matching the two 32-byte halves that hkdf2 returns.
  Bytes out(64);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// Runs from a0 to bf with no byte repeated, so a shifted or swapped byte would change the result.
Key chainingKey() {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

TEST(KeyDerivation, HmacJoinsItsPartsInOrder) {
  // RFC 4231 test case 2.
  const Bytes key = toBytes("Jefe");
  const char* expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(hex(hmacSHA256(key, {asBytes("what do ya want for nothing?")}).view()), expected);
  // The same message in three parts, one of them empty, must give the same digest: the parts are
  // simply joined, with no separator or length between them.
  EXPECT_EQ(hex(hmacSHA256(key, {asBytes("what do ya "), {}, asBytes("want for nothing?")}).view()), expected);
}

TEST(KeyDerivation, Hkdf2IsTheFirst64BytesOfRfc5869) {
  const Key ck = chainingKey();
  // Covers no input at all, a single byte, the size of an X25519 secret, and 100 bytes, which is
  // more than one 64-byte SHA-256 block.
  const std::vector<Bytes> inputs = {{}, Bytes(1, 0x42), Bytes(32, 0x11), Bytes(100, 0x99)};
  for (const auto& ikm : inputs) {
    SCOPED_TRACE("input key material of " + std::to_string(ikm.size()) + " bytes");
    const Hkdf2Outputs outputs = hkdf2(ck, ikm);
    EXPECT_EQ(hex(outputs.first.view()) + hex(outputs.second.view()), hex(referenceHkdf(ck, ikm)));
  }
}

TEST(KeyDerivation, SplitDerivesFromEmptyInputKeyMaterial) {
  // split takes its two keys from the chaining key that mixKey left behind, so the test derives
  // that key separately and compares the results.
  SymmetricState state;
  state.mixKey(Bytes(32, 0x33));
  auto [first, second] = state.split();
  // Rebuild the same chaining key by hand: it is hkdf2's first output over the initial chaining key.
  Key ck{};
  // The name has 28 bytes. Noise pads a name of up to 32 bytes with zeros instead of hashing it,
  // and the zeroed array supplies the last four.
  const std::string_view name = "Noise_NK_25519_AESGCM_SHA256";
  std::copy(name.begin(), name.end(), ck.begin());
  const Hkdf2Outputs mixed = hkdf2(ck, Bytes(32, 0x33));
  // Only the first output is the new chaining key. The second is the handshake cipher key, which
  // plays no part in the split.
  const Bytes expected = referenceHkdf(mixed.first.bytes, {});
  Key expectedFirst, expectedSecond;
  std::copy_n(expected.begin(), 32, expectedFirst.begin());
  std::copy_n(expected.begin() + 32, 32, expectedSecond.begin());
  CipherState referenceFirst(expectedFirst), referenceSecond(expectedSecond);
  // The keys can't be read back from a cipher state, so each is compared by the tag it gives for
  // an empty message at counter 0. Swapped halves would fail here.
  EXPECT_EQ(hex(first.seal({}, {})), hex(referenceFirst.seal({}, {})));
  EXPECT_EQ(hex(second.seal({}, {})), hex(referenceSecond.seal({}, {})));
}

TEST(KeyDerivation, FailedDecryptAndHashLeavesTheHashUnchanged) {
  SymmetricState sender, receiver;
  // Both sides mix the same input and so hold the same cipher key and the same starting hash.
  sender.mixKey(Bytes(32, 0x55));
  receiver.mixKey(Bytes(32, 0x55));
  const Bytes ciphertext = sender.encryptAndHash(toBytes("payload"));

  Bytes tampered = ciphertext;
  tampered[0] ^= 0x80;
  const Key before = receiver.handshakeHash();
  auto failed = receiver.decryptAndHash(tampered);
  ASSERT_FALSE(failed);
  EXPECT_EQ(hex(receiver.handshakeHash()), hex(before));

  // Opens only if the failure changed nothing: the hash serves as associated data and the counter
  // as nonce, so a change in either would make the genuine ciphertext fail too.
  auto plaintext = receiver.decryptAndHash(ciphertext);
  ASSERT_TRUE(plaintext) << plaintext.error().message();
  EXPECT_EQ(asText(*plaintext), "payload");
  EXPECT_EQ(hex(receiver.handshakeHash()), hex(sender.handshakeHash())) << "both hash the ciphertext";
}

TEST(KeyDerivation, WithoutAKeyEncryptAndHashPassesThePlaintext) {
  SymmetricState state;
  // No mixKey has run, so there is no cipher key: five bytes go in, five come out and no tag is
  // added.
  EXPECT_EQ(asText(state.encryptAndHash(toBytes("clear"))), "clear");
  auto plaintext = state.decryptAndHash(toBytes("clear"));
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(asText(*plaintext), "clear");
}

}  // namespace
}  // namespace quill::noise
