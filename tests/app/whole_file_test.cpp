#include "platform/whole_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_folder.hpp"

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

TEST(WholeFile, CreatesOnlyANewNameAndLeavesNoTemporaryFile) {
  test::TempFolder folder;
  const auto path = folder.path() / "a.key";
  auto created = createFileExclusively(path, "first\n");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(*created);
#ifndef _WIN32  // Windows keeps this in an access list, tested with the other Windows files
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  auto again = createFileExclusively(path, "second\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  auto content = readWholeFile(path, 100);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, std::optional<std::string>("first\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(WholeFile, ReadsUpToItsLimitAndTellsAMissingFileApart) {
  test::TempFolder folder;
  const auto path = folder.write("f", "0123456789");
  EXPECT_EQ(*readWholeFile(path, 4), std::optional<std::string>("0123"));
  EXPECT_EQ(*readWholeFile(path, 100), std::optional<std::string>("0123456789"));
  auto missing = readWholeFile(folder.path() / "missing", 100);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace quill::platform
