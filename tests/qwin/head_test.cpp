/*
 * Checks encodeHead and decodeHead against fixed bytes, at the limits of their two-byte counts and
 * lengths, and on damaged input. Encoding turns a list of fields into one record and decoding
 * reads it back, so the good cases run both ways. The encoder refuses what its integers cannot
 * hold, but does not ask whether the result fits a record: a 65535-byte name gives 65542 bytes and
 * still encodes.
 */
#include "qwin/errors.hpp"
#include "qwin/head.hpp"

#include <gtest/gtest.h>

namespace quill::qwin {
namespace {

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int value : values) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

TEST(Head, EncodesTheWireLayout) {
  struct Case {
    const char* what;
    Fields fields;
    Bytes wire;
  };
  // Numbers are big-endian. The :path case has 3 bytes of kind and count, 2 + 5 for the name and 2
  // + 1 for the value, 13 in all. Fields are neither sorted nor merged, so both b fields keep
  // their places.
  const Case cases[] = {
      {"no fields", {}, bytes({0x01, 0x00, 0x00})},
      {"empty name and value", {{"", ""}}, bytes({0x01, 0x00, 0x01, 0, 0, 0, 0})},
      {"one field", {{":path", "/"}}, bytes({0x01, 0x00, 0x01, 0x00, 0x05, 0x3A, 0x70, 0x61, 0x74, 0x68, 0x00, 0x01, 0x2F})},
      {"order and repeats kept", {{"b", "1"}, {"a", ""}, {"b", "2"}},
       bytes({0x01, 0x00, 0x03, 0, 1, 'b', 0, 1, '1', 0, 1, 'a', 0, 0, 0, 1, 'b', 0, 1, '2'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto encoded = encodeHead(c.fields);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, c.wire);
    auto decoded = decodeHead(c.wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.fields);
  }
}

TEST(Head, FieldSizeLimits) {
  const std::string longest(65535, 'x');
  const std::string tooLong(65536, 'x');
  struct Case {
    const char* what;
    Fields fields;
    bool ok;
  };
  // 65535 is the most that a two-byte length can state. In the last case a good field comes first,
  // yet the whole call fails and no partial HEAD is returned.
  const Case cases[] = {
      {"65535-byte name", {{longest, ""}}, true},
      {"65535-byte value", {{"", longest}}, true},
      {"65536-byte name", {{tooLong, ""}}, false},
      {"65536-byte value after a good field", {{"a", "b"}, {"", tooLong}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto encoded = encodeHead(c.fields);
    if (c.ok) {
      ASSERT_TRUE(encoded);
      auto decoded = decodeHead(*encoded);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, c.fields);
    } else {
      ASSERT_FALSE(encoded);
      EXPECT_EQ(encoded.error().message(), kFieldTooLong);
    }
  }
}

TEST(Head, MoreFieldsThanTheCountHoldsAreRefused) {
  // In two bytes 65536 would wrap to 0. The fields are all empty, so no length can be the cause of
  // the error.
  auto encoded = encodeHead(Fields(65536));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), kTooManyFields);
  EXPECT_TRUE(encodeHead(Fields(65535)));
}

TEST(Head, DecodeFaults) {
  struct Case {
    const char* what;
    Bytes record;
    std::string_view error;
  };
  // Fewer than three bytes, or a kind other than 0x01, is no HEAD at all. After that the bytes
  // left decide: one name claims 3 bytes where 2 remain, and the count of 65535 fails at its first
  // field.
  const Case cases[] = {
      {"empty", {}, kExpectedHead},
      {"two bytes", bytes({0x01, 0x00}), kExpectedHead},
      {"END", bytes({0x03}), kExpectedHead},
      {"other kind", bytes({0x02, 0x00, 0x00}), kExpectedHead},
      {"count above the fields held", bytes({0x01, 0x00, 0x02, 0, 1, 'a', 0, 0}), kHeadCutShort},
      {"name length cut", bytes({0x01, 0x00, 0x01, 0x00}), kHeadCutShort},
      {"name runs past the end", bytes({0x01, 0x00, 0x01, 0, 3, 'a', 'b'}), kHeadCutShort},
      {"value length missing", bytes({0x01, 0x00, 0x01, 0, 1, 'a'}), kHeadCutShort},
      {"value runs past the end", bytes({0x01, 0x00, 0x01, 0, 1, 'a', 0, 2, 'b'}), kHeadCutShort},
      {"huge count, nothing behind", bytes({0x01, 0xFF, 0xFF}), kHeadCutShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decodeHead(c.record);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(Head, TrailingBytesAreIgnored) {
  // Decoding ends when the count is used up: here after the b, and in the second record right
  // behind the zero count.
  auto decoded = decodeHead(bytes({0x01, 0x00, 0x01, 0, 1, 'a', 0, 1, 'b', 0xFF, 0x00, 0x03}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (Fields{{"a", "b"}}));
  auto none = decodeHead(bytes({0x01, 0x00, 0x00, 0x01}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Head, NamesAndValuesAreArbitraryBytes) {
  // The explicit length is needed because the leading NUL would otherwise end the first string at
  // once.
  const Fields fields{{std::string("\0\xff ", 3), std::string("\r\n\x80", 3)}};
  auto encoded = encodeHead(fields);
  ASSERT_TRUE(encoded);
  auto decoded = decodeHead(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, fields);
}

}  // namespace
}  // namespace quill::qwin
