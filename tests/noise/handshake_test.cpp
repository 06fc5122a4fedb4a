// The program's handshake with a gateway: initiate/finish against the gateway's respond.

#include "hex.hpp"
#include "scoped_key_source.hpp"

#include "noise/handshake.hpp"

#include <gtest/gtest.h>

namespace quill::noise {
namespace {

using test::hex;
using test::ScopedKeySource;

constexpr const char* kTooShort = "qwin: handshake reply too short";
// Expected whenever a reply is long enough but its encrypted part doesn't verify, whichever input
// was wrong.
constexpr const char* kNotProven = "qwin: the gateway didn't prove its key";

// The private key is one byte repeated 32 times, so a pair is the same in each run. A function
// that returns a value can't use ASSERT, so a failure is recorded and an empty pair handed back.
KeyPair fixedPair(std::uint8_t fill) {
  auto pair = keyPairFromPrivate(Bytes(32, fill));
  EXPECT_TRUE(pair);
  return pair ? *pair : KeyPair{};
}

class Handshake : public ::testing::Test {
 protected:
  const KeyPair gateway = fixedPair(0x21);
  const KeyPair otherGateway = fixedPair(0x43);
  const KeyPair ephemeral = fixedPair(0x65);

  // A handshake whose ephemeral is always `ephemeral`, so replies made elsewhere match it.
  Initiation fixedInitiation(ByteView gatewayKey) {
    // The replacement lasts until this function returns; a test that calls initiate directly
    // afterwards gets the usual source again.
    ScopedKeySource fixed([this]() -> Result<KeyPair> { return ephemeral; });
    auto initiation = initiate(gatewayKey);
    EXPECT_TRUE(initiation) << initiation.error().message();
    return std::move(*initiation);
  }
};

TEST_F(Handshake, KeysOfTheWrongLengthFailBeforeAnEphemeralIsMade) {
  int calls = 0;
  // The counter passes the call on to the real generator, so an early request for an ephemeral
  // shows up in the count and not as some other error.
  ScopedKeySource counting([&]() -> Result<KeyPair> {
    ++calls;
    return generateKeyPair();
  });
  // One byte either side of 32: resize cuts the genuine key to 31 bytes or appends a single 0x01
  // to make 33.
  for (std::size_t size : {31u, 33u}) {
    SCOPED_TRACE(size);
    Bytes key(gateway.publicKey.begin(), gateway.publicKey.end());
    key.resize(size, 0x01);
    auto initiation = initiate(key);
    ASSERT_FALSE(initiation);
    EXPECT_EQ(initiation.error(), parsePublicKey(key).error()) << "the key library's error, unchanged";
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(Handshake, EphemeralSourceErrorsAndLowOrderGatewayKeysPassUnchanged) {
  {
    // This source lives in its own block, so the previous one is back before the fixed one is
    // installed below.
    ScopedKeySource failing([]() -> Result<KeyPair> { return Error("random source ran dry"); });
    auto initiation = initiate(gateway.publicKey);
    ASSERT_FALSE(initiation);
    EXPECT_EQ(initiation.error().message(), "random source ran dry");
  }
  ScopedKeySource fixed([this]() -> Result<KeyPair> { return ephemeral; });
  // Zero bytes of the right length get past the length check and fail only in the key agreement,
  // so the error must be that of x25519.
  const PublicKey zero{};
  auto initiation = initiate(zero);
  ASSERT_FALSE(initiation);
  EXPECT_EQ(initiation.error(), x25519(ephemeral, zero).error());
}

TEST_F(Handshake, FirstMessagesAre48BytesWithAFreshEphemeralEachTime) {
  auto a = initiate(gateway.publicKey);
  auto b = initiate(gateway.publicKey);
  ASSERT_TRUE(a && b);
  // 32 bytes of ephemeral public key and the 16-byte tag of an empty payload.
  EXPECT_EQ(a->message.size(), 48u);
  EXPECT_EQ(b->message.size(), 48u);
  EXPECT_NE(hex(ByteView(a->message).first(32)), hex(ByteView(b->message).first(32)));

  // With the ephemeral pinned nothing random remains, so whole messages are equal. Their first 32
  // bytes are the ephemeral public key in the clear.
  const Initiation fixedA = fixedInitiation(gateway.publicKey);
  const Initiation fixedB = fixedInitiation(gateway.publicKey);
  EXPECT_EQ(hex(fixedA.message), hex(fixedB.message));
  EXPECT_EQ(hex(ByteView(fixedA.message).first(32)), hex(ephemeral.publicKey));
}

TEST_F(Handshake, TransportStatesPairUpBothWays) {
  // Replies with and without a payload: 48 bytes for the empty one, 48 + 27 = 75 for the other.
  for (const Bytes& payload : {Bytes{}, toBytes("a gateway may say something")}) {
    SCOPED_TRACE(payload.size());
    auto initiation = initiate(gateway.publicKey);
    ASSERT_TRUE(initiation);
    auto response = respond(gateway, initiation->message, payload);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->reply.size(), 48u + payload.size());
    EXPECT_TRUE(response->initiatorPayload.empty());

    // finish is called as an rvalue: an initiation is used up by one reply.
    auto states = std::move(initiation->finish)(response->reply);
    ASSERT_TRUE(states) << states.error().message();
    // Each sending state is paired with the other side's receiving state. Several rounds show that
    // the counters advance together, since a state stuck at 0 would fail in the second round.
    for (int round = 0; round < 3; ++round) {
      auto up = response->receive.open({}, states->send.seal({}, toBytes("to the gateway")));
      ASSERT_TRUE(up);
      EXPECT_EQ(asText(*up), "to the gateway");
      auto down = states->receive.open({}, response->send.seal({}, toBytes("to the program")));
      ASSERT_TRUE(down);
      EXPECT_EQ(asText(*down), "to the program");
    }
  }
}

TEST_F(Handshake, RepliesThatMustFail) {
  // The pinned ephemeral makes each initiation from fixedInitiation the same, so a reply to this
  // message also fits the ones made later in the loop.
  const Initiation reference = fixedInitiation(gateway.publicKey);
  auto genuine = nkRespond(qwinPrologue(gateway.publicKey), gateway, fixedPair(0x87), reference.message, {});
  ASSERT_TRUE(genuine);
  const Bytes& reply = genuine->reply;

  // A handshake run with the same ephemeral but another prologue or gateway key, answered by its own gateway.
  auto replyFor = [&](ByteView prologue, const KeyPair& key) {
    ScopedKeySource fixed([this]() -> Result<KeyPair> { return ephemeral; });
    auto other = nkInitiate(prologue, key.publicKey, {});
    EXPECT_TRUE(other);
    auto answered = nkRespond(prologue, key, fixedPair(0x87), other->message, {});
    EXPECT_TRUE(answered);
    return answered->reply;
  };

  struct Case {
    std::string name;
    Bytes reply;
    std::string error;
  };
  // "QWIN/2........" has 14 bytes like the real prologue (6 for the tag, 8 for the key ID), so
  // that case differs in content and not in length.
  std::vector<Case> cases = {
      {"47 bytes", Bytes(reply.begin(), reply.end() - 1), kTooShort},
      {"empty", {}, kTooShort},
      {"another prologue", replyFor(toBytes("QWIN/2........"), gateway), kNotProven},
      {"another gateway key", replyFor(qwinPrologue(otherGateway.publicKey), otherGateway), kNotProven},
  };
  // Starts at bit 256, just after the ephemeral key, and flips each bit of the 16-byte tag once:
  // 128 cases.
  for (std::size_t bit = 32 * 8; bit < reply.size() * 8; ++bit) {
    Bytes flipped = reply;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    cases.push_back({"bit " + std::to_string(bit) + " flipped", flipped, kNotProven});
  }
  Bytes zeroKey = reply;
  std::fill_n(zeroKey.begin(), 32, 0);
  // The key agreement fails before anything is decrypted, so the library's own error is expected
  // here and not kNotProven.
  cases.push_back({"all-zero ephemeral", zeroKey, x25519(ephemeral, PublicKey{}).error().message()});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Initiation initiation = fixedInitiation(gateway.publicKey);
    auto states = std::move(initiation.finish)(c.reply);
    ASSERT_FALSE(states);
    EXPECT_EQ(states.error().message(), c.error);
  }
  // The control: it shows that the pinned ephemeral and the reply do fit, so the failures above
  // come from the alterations.
  Initiation initiation = fixedInitiation(gateway.publicKey);
  EXPECT_TRUE(std::move(initiation.finish)(reply)) << "the untouched reply still succeeds";
}

TEST_F(Handshake, TheGatewayAcceptsOnlyMessagesForItsOwnKey) {
  // Encrypted towards the other gateway's key, so this gateway derives a different secret and the
  // tag doesn't verify.
  auto forOther = initiate(otherGateway.publicKey);
  ASSERT_TRUE(forOther);
  auto refused = respond(gateway, forOther->message);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "qwin: the handshake message didn't decrypt");

  auto initiation = initiate(gateway.publicKey);
  ASSERT_TRUE(initiation);
  // One byte below the 48-byte minimum, which is reported as a length error and not as a failed
  // decryption.
  auto shortMessage = respond(gateway, ByteView(initiation->message).first(47));
  ASSERT_FALSE(shortMessage);
  EXPECT_EQ(shortMessage.error().message(), "qwin: handshake message too short");

  // The same message is answered twice, and both answers succeed: only the gateway's ephemeral,
  // the first 32 bytes of a reply, must differ.
  auto a = respond(gateway, initiation->message);
  auto b = respond(gateway, initiation->message);
  ASSERT_TRUE(a && b);
  EXPECT_NE(hex(ByteView(a->reply).first(32)), hex(ByteView(b->reply).first(32))) << "a fresh ephemeral each time";
}

TEST(QwinPrologue, IsTheTagAndTheKeyId) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  const Bytes zeros(32, 0);
  EXPECT_EQ(hex(keyID(zeros)), "66687aadf862bd77");
  // The key ID goes in as 8 raw bytes, not as text, so the whole prologue has 6 + 8 = 14 bytes.
  EXPECT_EQ(hex(qwinPrologue(zeros)), hex(toBytes("QWIN/1")) + "66687aadf862bd77");
}

}  // namespace
}  // namespace quill::noise
