#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  Bytes bytes;
  for (int length = 0; length < 40; ++length) {
    SCOPED_TRACE(length);
    auto text = encodeBase64(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto decoded = decodeBase64(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
  }
}

TEST(Base64, DecodesWithFaultsLikeTheReferenceDecoder) {
  struct Case {
    std::string text;
    std::string bytes;  // decoded before the fault
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"Zm9v", "foo", true},
      {"Zm9vYg==", "foob", true},
      {"Zm9v\r\nYmE=\n", "fooba", true},
      {"Zm9vYg", "foo", false},       // padding missing
      {"Zm9vYg=", "foo", false},      // half the padding
      {"Zm9v!mFy", "foo", false},     // stray character
      {"Zm9vYg==Zm9v", "foob", false},  // garbage after padding still counts the padded quantum
      {"=Zm9v", "", false},
      {"Zm9vY===", "foo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decodeBase64Partial(c.text);
    EXPECT_EQ(std::string(decoded.bytes.begin(), decoded.bytes.end()), c.bytes);
    EXPECT_EQ(!decoded.fault.has_value(), c.ok);
  }
}

}  // namespace
}  // namespace quill
