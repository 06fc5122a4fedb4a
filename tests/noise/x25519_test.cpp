/*
 * Checks key pairs and the key agreement against fixed values and against each other. Private keys
 * become pairs, public keys are parsed by length, and a pair combined with a peer's public key
 * gives a shared secret or an error. A peer key may therefore parse well and still be refused at
 * the agreement.
 */
#include "hex.hpp"

#include "noise/x25519.hpp"

#include <gtest/gtest.h>

namespace quill::noise {
namespace {

using test::hex;
using test::unhex;

// A bad private key is recorded as a failure and gives an empty pair, so the caller's comparisons
// fail instead of the helper stopping the test.
KeyPair pairOf(const char* privateHex) {
  auto pair = keyPairFromPrivate(unhex(privateHex));
  EXPECT_TRUE(pair);
  return pair ? *pair : KeyPair{};
}

TEST(X25519, Rfc7748KeyAgreement) {
  const KeyPair alice = pairOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const KeyPair bob = pairOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(alice.publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob.publicKey), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto fromAlice = x25519(alice, bob.publicKey);
  auto fromBob = x25519(bob, alice.publicKey);
  ASSERT_TRUE(fromAlice && fromBob);
  EXPECT_EQ(hex(fromAlice->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(fromBob->view()), hex(fromAlice->view()));
}

TEST(X25519, LowOrderPeerKeysFail) {
  const KeyPair own = pairOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* point : lowOrder) {
    SCOPED_TRACE(point);
    // Parsing looks at the length alone, so these 32-byte keys are accepted here and must be
    // refused by the agreement below.
    auto key = parsePublicKey(unhex(point));
    ASSERT_TRUE(key);
    // A low-order point gives an all-zero secret whatever the private key is, so it must come back
    // as an error and never as a key.
    auto secret = x25519(own, *key);
    ASSERT_FALSE(secret);
    EXPECT_NE(secret.error().message().find("x25519"), std::string::npos) << secret.error().message();
  }
}

TEST(X25519, PublicKeysAreExactly32Bytes) {
  // Empty, one byte either side of 32, and double the length. A longer key is refused, not cut
  // down.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(parsePublicKey(Bytes(size, 9)));
  }
  EXPECT_TRUE(parsePublicKey(Bytes(32, 9)));
}

TEST(X25519, GeneratedPairsAreFreshAndConsistent) {
  auto a = generateKeyPair();
  auto b = generateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(hex(a->privateKey), hex(b->privateKey));
  // Rebuilding the pair from the private half alone must give the same public key, which shows
  // that the two generated halves belong together.
  auto rebuilt = keyPairFromPrivate(a->privateKey);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(hex(rebuilt->publicKey), hex(a->publicKey));
}

}  // namespace
}  // namespace quill::noise
