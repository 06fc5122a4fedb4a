/*
 * Tests how a signed list is accepted: its signature must verify with a configured key whose
 * position is at or above the number kept in zone.floor, and a match at a higher position raises
 * that number. The fixture puts a floor file in a temporary folder, runs checkZone on it and reads
 * the file back, so that tests compare both the verdict and the exact bytes left on disk. The
 * floor persists between checks within a test, so their order matters.
 */
#include "zone/fetch_zone.hpp"

#include "support/temp_folder.hpp"
#include "support/zone_list_signer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace quill::zone {
namespace {

// For a header that is not the exact prefix followed by base64. The other message is for one that
// can be read but verifies with no key from the floor on.
constexpr const char* kNotSigned = "the list of domains isn't signed";
constexpr const char* kNoMatch = "the list of domains has a signature that doesn't match";
const std::string kBody = R"({"gateways":["gw.example"],"qwin":["a2V5"]})";

class CheckZone : public ::testing::Test {
 protected:
  // Tells a missing file (nullopt) from an empty one (""), since some cases expect no file at all.
  // Binary mode keeps line ends as they are.
  std::optional<std::string> floorText() const {
    std::ifstream file(folder.path() / "zone.floor", std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Removes the file first, so that nullopt really leaves none behind from the previous case.
  void setFloor(const std::optional<std::string>& text) const {
    std::filesystem::remove(folder.path() / "zone.floor");
    if (text) folder.write("zone.floor", *text);
  }
  Result<Zone> check(const std::string& body, const std::string& header, const std::string& keys) const {
    ZoneSettings settings;
    settings.listKeys = keys;
    return checkZone(asBytes(body), header, folder.path(), settings);
  }

  test::TempFolder folder;
  test::ZoneListSigner signer;
  test::ZoneListSigner stranger{4};  // its fourth key is in no list
};

TEST_F(CheckZone, VerifiesAgainstTheKeysFromTheFloorOn) {
  const std::string k0 = signer.publicKeyText(0), k1 = signer.publicKeyText(1), k2 = signer.publicKeyText(2);
  const std::string all = signer.keysSetting();
  auto sig = [&](int index) { return signer.signatureHeader(index, kBody); };
  // Drops the 8 characters of "ed25519=" and leaves the bare base64.
  const std::string sig0Bare = sig(0).substr(8);
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    std::string keys;
    std::optional<std::string> floorBefore;
    std::string header;
    const char* error;  // null: accepted
    // nullopt here means that no floor file may exist afterwards.
    std::optional<std::string> floorAfter;
  };
  // Positions count every item between commas, even unusable ones: in k0,,k1 the second key stands
  // at 2, and in !!,k1 it stands at 1. An unchanged floor text such as " 1\n" shows the file was
  // not rewritten, while "-5" becomes "0" because the match at 0 is higher. With three keys the
  // positions end at 2, so a floor of 3 leaves nothing to try. The prefix alone is valid base64 of
  // no bytes, so it fails as a mismatch.
  const Case cases[] = {
      {"capital E in the prefix", all, none, "Ed25519=" + sig0Bare, kNotSigned, none},
      {"no prefix", all, none, sig0Bare, kNotSigned, none},
      {"missing header", all, none, "", kNotSigned, none},
      {"not base64 after the prefix", all, none, "ed25519=" + sig0Bare.substr(1), kNotSigned, none},
      {"prefix alone", all, none, "ed25519=", kNoMatch, none},
      {"line breaks inside the signature", all, none, "ed25519=" + sig0Bare.substr(0, 40) + "\r\n" + sig0Bare.substr(40),
       nullptr, none},
      {"a key in no list", all, none, stranger.signatureHeader(3, kBody), kNoMatch, none},
      {"index 0 creates no floor file", all, none, sig(0), nullptr, none},
      {"index 2 on a fresh floor", all, none, sig(2), nullptr, "2"},
      {"an empty item keeps its position", k0 + ",," + k1, none, sig(1), nullptr, "2"},
      {"an item led by a space is skipped", " " + k0 + "," + k1, none, sig(0), kNoMatch, none},
      {"an item that is no base64 is skipped", "!!," + k1, none, sig(1), nullptr, "1"},
      {"an item of the wrong length is skipped", "AAAA," + k1, none, sig(1), nullptr, "1"},
      {"floor ' 1\\n' rejects index 0", all, " 1\n", sig(0), kNoMatch, " 1\n"},
      {"floor ' 1\\n' accepts index 1 without rewriting", all, " 1\n", sig(1), nullptr, " 1\n"},
      {"floor '+1'", all, "+1", sig(0), kNoMatch, "+1"},
      {"a letter counts as 0", all, "x", sig(0), nullptr, "x"},
      {"digits then a letter count as 0", all, "1x", sig(0), nullptr, "1x"},
      {"an empty file counts as 0", all, "", sig(0), nullptr, ""},
      {"a negative floor searches from 0 and is rewritten", all, "-5", sig(0), nullptr, "0"},
      {"beyond 64 bits below", all, "-99999999999999999999", sig(0), nullptr, "0"},
      {"beyond 64 bits above rejects everything", all, "99999999999999999999", sig(2), kNoMatch,
       "99999999999999999999"},
      {"a floor at the key count rejects everything", all, "3", sig(2), kNoMatch, "3"},
      {"a higher match raises the floor", all, "1", sig(2), nullptr, "2"},
      {"keys of the right shape that do not verify", k1 + "," + k2, none, sig(0), kNoMatch, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setFloor(c.floorBefore);
    auto zone = check(kBody, c.header, c.keys);
    if (c.error) {
      ASSERT_FALSE(zone.has_value());
      EXPECT_EQ(zone.error().message(), c.error);
    } else {
      ASSERT_TRUE(zone.has_value()) << zone.error().message();
      EXPECT_EQ(zone->Gateways, std::vector<std::string>{"gw.example"});
    }
    EXPECT_EQ(floorText(), c.floorAfter);
  }
}

TEST_F(CheckZone, ALaterKeyRetiresTheEarlierOnes) {
  const std::string keys = signer.keysSetting();
  // This raises the floor to 2, and the checks in the loop start from there.
  ASSERT_TRUE(check(kBody, signer.signatureHeader(2, kBody), keys).has_value());
  EXPECT_EQ(floorText(), "2");
  for (int retired : {0, 1}) {
    SCOPED_TRACE(retired);
    // These signatures are genuine and their keys are still configured; only the stored floor
    // turns them away.
    auto zone = check(kBody, signer.signatureHeader(retired, kBody), keys);
    ASSERT_FALSE(zone.has_value());
    EXPECT_EQ(zone.error().message(), kNoMatch);
  }
  // The same key again leaves the file as it is.
  setFloor(" 2\n");
  EXPECT_TRUE(check(kBody, signer.signatureHeader(2, kBody), keys).has_value());
  EXPECT_EQ(floorText(), " 2\n");
}

TEST_F(CheckZone, ASignedBodyThatIsNoListStillRaisesTheFloor) {
  // The gateways are a string where a list belongs, so the signature verifies but the parsing
  // fails. The floor still rises, because it depends on the key and not on the content.
  const std::string body = R"({"gateways":"gw.example"})";
  auto zone = check(body, signer.signatureHeader(1, body), signer.keysSetting());
  ASSERT_FALSE(zone.has_value());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(zone.error().message().rfind("json: ", 0), 0u) << zone.error().message();
  EXPECT_EQ(floorText(), "1");
}

TEST_F(CheckZone, ReplacesTheFloorFileWholeAndOwnerOnly) {
  const auto floorPath = folder.write("zone.floor", "0");
  // Starts with wider permissions, so the check below cannot pass on what the old file had.
  std::filesystem::permissions(floorPath, std::filesystem::perms(0644));
  ASSERT_TRUE(check(kBody, signer.signatureHeader(1, kBody), signer.keysSetting()).has_value());
  EXPECT_EQ(floorText(), "1");
#ifndef _WIN32
  // Windows files carry no such bits: there the access rules of the settings folder decide.
  EXPECT_EQ(std::filesystem::status(floorPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename().string());
  }
  // The floor file must be the folder's only entry.
  EXPECT_EQ(names, std::vector<std::string>{"zone.floor"});
}

TEST_F(CheckZone, AcceptsTheListWhenTheFloorCannotBeWritten) {
  ZoneSettings settings;
  settings.listKeys = signer.keysSetting();
  // The folder does not exist, so the new floor of 2 has nowhere to go. The list is accepted all
  // the same, and the folder must not be created on the way.
  const auto missingFolder = folder.path() / "missing";
  auto zone = checkZone(asBytes(kBody), signer.signatureHeader(2, kBody), missingFolder, settings);
  ASSERT_TRUE(zone.has_value()) << zone.error().message();
  EXPECT_FALSE(std::filesystem::exists(missingFolder));
}

}  // namespace
}  // namespace quill::zone
