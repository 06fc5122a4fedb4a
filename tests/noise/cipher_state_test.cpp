/*
 * Checks how a cipher state seals and opens, with a sender and a receiver that share a key and
 * each keep a counter of their own. The counter becomes the nonce, so both ends must move in step:
 * messages open in the order they were sealed, and a failed open must leave the counter where it
 * was. The copying calls, the in-place calls and a moved state are held to the same rules.
 */
#include "hex.hpp"

#include "noise/cipher_state.hpp"

#include <gtest/gtest.h>

namespace quill::noise {
namespace {

using test::hex;

// One text for a short input, a wrong tag and wrong associated data alike, so the error doesn't
// tell the cases apart.
constexpr const char* kDecryptError = "qwin: a record didn't decrypt";

// Bytes count up from the seed, so testKey(7) is 07 08 09 and so on. Equal seeds give equal keys.
Key testKey(std::uint8_t seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// A sender and a receiver under the same key, as the two ends of one direction.
struct Direction {
  CipherState sender{testKey(7)};
  CipherState receiver{testKey(7)};
};

TEST(CipherState, NonceIsFourZeroBytesThenTheCounterBigEndian) {
  CipherState state(testKey(1));
  EXPECT_EQ(hex(state.nonce()), "000000000000000000000000");
  // 300 seals carry past the lowest byte: 300 is 1 * 256 + 44, hence 01 2c at the end. A
  // little-endian counter would show 2c 01.
  for (int i = 0; i < 0x012c; ++i) state.seal({}, {});
  EXPECT_EQ(state.counter(), 0x012cu);
  EXPECT_EQ(hex(state.nonce()), "00000000000000000000012c");
}

TEST(CipherState, SealOfNothingIsTheTagAloneAndEveryNonceDiffers) {
  Direction d;
  const Bytes first = d.sender.seal({}, {});
  const Bytes second = d.sender.seal({}, {});
  EXPECT_EQ(first.size(), kTagSize);
  EXPECT_NE(first, second) << "the second seal must use counter 1";
  EXPECT_EQ(d.sender.counter(), 2u);
  // Out of order, the receiver's counter 0 does not open the counter-1 message.
  EXPECT_FALSE(d.receiver.open({}, second));
  // The refused attempt left the receiver at 0, so this opens and moves it to 1, which is what the
  // next message needs.
  EXPECT_TRUE(d.receiver.open({}, first));
  EXPECT_TRUE(d.receiver.open({}, second));
}

TEST(CipherState, FailedOpenKeepsTheCounterSoTheGenuineMessageStillOpens) {
  const Bytes ad = toBytes("associated");
  const Bytes plaintext = toBytes("a record's worth of bytes");
  Direction d;
  const Bytes sealed = d.sender.seal(ad, plaintext);

  struct Case {
    const char* name;
    Bytes ad;
    Bytes ciphertext;
  };
  std::vector<Case> cases;
  for (std::size_t size = 0; size < kTagSize; ++size) {
    cases.push_back({"shorter than a tag", ad, Bytes(sealed.begin(), sealed.begin() + size)});
  }
  // A step of 7 touches each byte and shifts the position inside it: bits 0, 7, 14 and 21 are byte
  // 0 bit 0, byte 0 bit 7, byte 1 bit 6 and byte 2 bit 5. Text and tag are both covered.
  for (std::size_t bit = 0; bit < sealed.size() * 8; bit += 7) {
    Bytes flipped = sealed;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    cases.push_back({"a bit flipped", ad, flipped});
  }
  cases.push_back({"other associated data", toBytes("associatee"), sealed});
  cases.push_back({"no associated data", {}, sealed});
  cases.push_back({"tag cut off", ad, Bytes(sealed.begin(), sealed.end() - 1)});

  // All cases share one receiver, so one that moved the counter would also spoil the genuine open
  // after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + hex(c.ciphertext));
    auto opened = d.receiver.open(c.ad, c.ciphertext);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), kDecryptError);
    EXPECT_EQ(d.receiver.counter(), 0u);
  }
  auto opened = d.receiver.open(ad, sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, plaintext);
  EXPECT_EQ(d.receiver.counter(), 1u);
}

TEST(CipherState, InPlaceSealAndOpenMatchTheCopyingOnes) {
  const Bytes plaintext = toBytes("sealed in its own buffer");
  Direction copying;
  Direction inPlace;
  const Bytes expected = copying.sender.seal({}, plaintext);

  Bytes buffer = plaintext;
  // Room for the tag is made before the view and the pointer are taken, because resizing may move
  // the buffer.
  buffer.resize(plaintext.size() + kTagSize);
  inPlace.sender.sealInto({}, ByteView(buffer).first(plaintext.size()), buffer.data());
  EXPECT_EQ(hex(buffer), hex(expected));

  auto length = inPlace.receiver.openInto({}, buffer, buffer.data());
  ASSERT_TRUE(length) << length.error().message();
  EXPECT_EQ(asText(ByteView(buffer).first(*length)), asText(plaintext));
}

TEST(CipherState, FailedOpenReleasesNoPlaintext) {
  Direction d;
  Bytes sealed = d.sender.seal({}, toBytes("secret text"));
  sealed.back() ^= 1;  // only the tag is wrong: the library has already written the plaintext
  // The filler isn't zero, so the check tells a wiped buffer from an untouched one: 11 bytes must
  // read as 22 zero digits.
  Bytes out(sealed.size() - kTagSize, 0xAA);
  auto length = d.receiver.openInto({}, sealed, out.data());
  ASSERT_FALSE(length);
  EXPECT_EQ(hex(out), std::string(out.size() * 2, '0'));
}

TEST(CipherState, AMovedStateKeepsItsCounter) {
  Direction d;
  const Bytes first = d.sender.seal({}, toBytes("one"));
  CipherState moved = std::move(d.sender);
  // The moved state goes on at counter 1. Starting again at 0 would repeat a nonce, and the
  // receiver, at 1 by then, would refuse the message.
  const Bytes second = moved.seal({}, toBytes("two"));
  EXPECT_EQ(moved.counter(), 2u);
  ASSERT_TRUE(d.receiver.open({}, first));
  auto opened = d.receiver.open({}, second);
  ASSERT_TRUE(opened);
  EXPECT_EQ(asText(*opened), "two");
}

}  // namespace
}  // namespace quill::noise
