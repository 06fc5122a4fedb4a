#include "standin/list_body.hpp"

#include "base/base64.hpp"
#include "support/temp_folder.hpp"
#include "zone/fetch_zone.hpp"

#include <gtest/gtest.h>

namespace quill::standin {
namespace {

zone::Zone sampleList() {
  zone::Zone list;
  list.Gateways = {"127.0.0.1", "127.0.0.2"};
  list.QWIN = {"c3RhdGljIGtleQ==", "second"};
  list.Names["demo.qil"] = {true, "a+b/c="};
  list.Names["other.qil"] = {false, ""};
  // The quote and the backslash in this name have to be escaped in the JSON for the round trip to
  // hold.
  list.Names["quo\"te\\.qil"] = {false, "x"};
  return list;
}

// The program's own reader and checker take what the stand-in writes and signs.
TEST(StandinListBody, TheProgramReadsAndAcceptsIt) {
  const auto key = *ed25519Generate();
  const auto list = sampleList();
  const auto body = encodeListBody(list);

  auto decoded = zone::decodeZone(asBytes(body));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, list);

  test::TempFolder settings;
  zone::ZoneSettings zoneSettings;
  zoneSettings.listKeys = encodeBase64(key.publicKey());
  auto checked = zone::checkZone(asBytes(body), listSignature(key, body), settings.path(), zoneSettings);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, list);

  auto tampered = body;
  // One byte changes while the signature is still made over the original body.
  tampered.back() = ' ';
  EXPECT_FALSE(zone::checkZone(asBytes(tampered), listSignature(key, body), settings.path(), zoneSettings));
}

TEST(StandinListBody, EmptyListHasAllThreeKeys) {
  // An exact text comparison, which also fixes the order of the keys and the absence of spaces.
  EXPECT_EQ(encodeListBody(zone::Zone{}), R"({"gateways":[],"qwin":[],"names":{}})");
}

}  // namespace
}  // namespace quill::standin
