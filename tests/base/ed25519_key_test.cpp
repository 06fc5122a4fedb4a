#include "base/ed25519.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>

namespace quill {
namespace {

// A copy of the site key would outlive the wiping of the one its owner holds.
static_assert(!std::is_copy_constructible_v<Ed25519Key> && !std::is_copy_assignable_v<Ed25519Key>);

bool allZero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(Ed25519Key, MovingHandsTheBytesOnAndWipesTheSource) {
  auto made = ed25519Generate();
  ASSERT_TRUE(made.has_value());
  const auto original = made->bytes;
  ASSERT_FALSE(allZero(original));

  Ed25519Key moved(std::move(*made));
  EXPECT_EQ(moved.bytes, original);
  EXPECT_TRUE(allZero(made->bytes));

  Ed25519Key assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.bytes, original);
  EXPECT_TRUE(allZero(moved.bytes));
  const auto signature = ed25519Sign(assigned, asBytes("message"));
  EXPECT_TRUE(ed25519Verify(assigned.publicKey(), asBytes("message"), signature));
}

TEST(Ed25519Key, ItsBytesAreWipedWhenItGoes) {
  alignas(Ed25519Key) unsigned char storage[sizeof(Ed25519Key)];
  auto* key = new (storage) Ed25519Key(*ed25519Generate());
  ASSERT_FALSE(allZero(key->bytes));
  std::destroy_at(key);
  EXPECT_TRUE(allZero(ByteView(storage, sizeof storage)));
}

}  // namespace
}  // namespace quill
