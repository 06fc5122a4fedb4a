#include "app/site_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "support/temp_folder.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows_text.hpp"
#endif

namespace quill::app {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fixed seed and its public key (RFC 8032, section 7.1, test 1).
const std::string kSeedText = encodeBase64(toBytes(
    "\x9d\x61\xb1\x9d\xef\xfd\x5a\x60\xba\x84\x4a\xf4\x92\xec\x2c\xc4\x44\x49\xc5\x69\x7b\x32\x69\x19\x70\x3b\xac\x03"
    "\x1c\xae\x7f\x60"));
const std::string kPublicText = encodeBase64(toBytes(
    "\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a\x0e\xe1\x72\xf3\xda\xa6\x23\x25\xaf\x02\x1a\x68"
    "\xf7\x07\x51\x1a"));

#ifdef _WIN32
const std::string kNoFolderText = platform::windowsErrorText(ERROR_PATH_NOT_FOUND);
#else
const std::string kNoFolderText = "no such file or directory";
#endif

TEST(SiteKey, CreatesAKeyFileOnceAndLoadsItAfterwards) {
  test::TempFolder folder;
  const auto path = folder.path() / "example.tld.key";
  auto created = loadKey(path);
  ASSERT_TRUE(created.has_value()) << created.error().message();

  const auto content = contentOf(path);
  ASSERT_EQ(content.size(), 45u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(content.substr(0, 44), encodeBase64(created->seed()));
#ifndef _WIN32  // Windows keeps this in an access list, tested with the other Windows files
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(keyText(*created).size(), 44u);
  EXPECT_EQ(keyText(*created).back(), '=');

  auto loaded = loadKey(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->bytes, created->bytes);
  EXPECT_EQ(contentOf(path), content);
  // Nothing but the key file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  auto other = loadKey(folder.path() / "other.tld.key");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->bytes, created->bytes);
}

TEST(SiteKey, AcceptsWhiteSpaceAroundTheSeedAndLineBreaksInside) {
  const std::string texts[] = {
      kSeedText,
      kSeedText + "\n",
      kSeedText + "\r\n",
      "  " + kSeedText + " \t\n\n",
      kSeedText.substr(0, 20) + "\r\n" + kSeedText.substr(20) + "\n",
  };
  test::TempFolder folder;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto path = folder.write("k.key", text);
    auto key = loadKey(path);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(keyText(*key), kPublicText);
    EXPECT_EQ(contentOf(path), text);
  }
}

TEST(SiteKey, RejectsWhatIsNotAKeyAndLeavesTheFileAlone) {
  const std::string texts[] = {
      "",
      "\n",
      kSeedText.substr(0, 43),                               // the final "=" missing
      encodeBase64(Bytes(31, 7)),                            // 31 bytes
      encodeBase64(Bytes(33, 7)),                            // 33 bytes
      kSeedText + kSeedText,                                 // 64 bytes
      kSeedText.substr(0, 10) + " " + kSeedText.substr(10),  // a space inside
      "-----BEGIN PRIVATE KEY-----\n",
  };
  test::TempFolder folder;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto path = folder.write("k.key", text);
    auto key = loadKey(path);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), path.string() + " isn't a Quillmere Tunnel key");
    EXPECT_EQ(contentOf(path), text);
  }
}

TEST(SiteKey, ReportsThePlatformsErrorsWithThePath) {
  test::TempFolder folder;
  const auto missing = folder.path() / "missing" / "k.key";
  auto inMissingFolder = loadKey(missing);
  ASSERT_FALSE(inMissingFolder.has_value());
  EXPECT_EQ(inMissingFolder.error().message(), "open " + missing.string() + ": " + kNoFolderText);

  auto aFolder = loadKey(folder.path());
  ASSERT_FALSE(aFolder.has_value());
  EXPECT_EQ(aFolder.error().message(), "read " + folder.path().string() + ": is a directory");
}

TEST(SiteKey, NeverReplacesALinkToNowhere) {
#ifdef _WIN32
  GTEST_SKIP() << "a symbolic link needs a privilege on Windows, and Wine makes none";
#endif
  test::TempFolder folder;
  const auto dangling = folder.path() / "dangling.key";
  fs::create_symlink(folder.path() / "nowhere", dangling);
  auto throughLink = loadKey(dangling);
  ASSERT_FALSE(throughLink.has_value());
  EXPECT_EQ(throughLink.error().message(), "open " + dangling.string() + ": file exists");
  EXPECT_FALSE(fs::exists(folder.path() / "nowhere"));
}

TEST(SiteKey, ReadsOnlyTheStartOfAnEndlessFile) {
  auto key = loadKey("/dev/zero");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "/dev/zero isn't a Quillmere Tunnel key");
}

TEST(SiteKey, StartsRacingForANewKeyAllEndWithTheSameOne) {
  for (int round = 0; round < 8; ++round) {
    test::TempFolder folder;
    const auto path = folder.path() / "race.tld.key";
    // Keys are never copied, so each slot is filled in place.
    std::vector<Result<Ed25519Key>> keys;
    keys.reserve(4);
    for (int i = 0; i < 4; ++i) keys.emplace_back(Error("not run"));
    std::vector<std::thread> starts;
    for (auto& key : keys) starts.emplace_back([&key, &path] { key = loadKey(path); });
    for (auto& start : starts) start.join();
    const auto stored = contentOf(path);
    for (const auto& key : keys) {
      ASSERT_TRUE(key.has_value()) << key.error().message();
      EXPECT_EQ(encodeBase64(key->seed()) + "\n", stored);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace quill::app
