// The key file and the list floor on Windows: created once, replaced whole.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/whole_file.hpp"
#include "support/temp_folder.hpp"

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

int entriesIn(const fs::path& folder) {
  return static_cast<int>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WindowsFiles, OnlyOneOfRacingCreatorsWinsAndEveryoneReadsItsContent) {
  for (int round = 0; round < 8; ++round) {
    test::TempFolder folder;
    const auto path = folder.path() / "race.tld.key";
    std::vector<int> won(4, -1);
    std::vector<std::thread> creators;
    for (int i = 0; i < 4; ++i) {
      creators.emplace_back([&, i] {
        auto created = createFileExclusively(path, "content of creator " + std::to_string(i) + "\n");
        won[i] = created ? (*created ? 1 : 0) : -1;
      });
    }
    for (auto& creator : creators) creator.join();
    int winners = 0;
    int winner = -1;
    for (int i = 0; i < 4; ++i) {
      ASSERT_NE(won[i], -1);
      if (won[i] == 1) winner = i, ++winners;
    }
    ASSERT_EQ(winners, 1);
    const auto content = readWholeFile(path, 100);
    ASSERT_TRUE(content.has_value() && content->has_value());
    EXPECT_EQ(**content, "content of creator " + std::to_string(winner) + "\n");
    EXPECT_EQ(entriesIn(folder.path()), 1);
  }
}

TEST(WindowsFiles, ReplacingIsAllOrNothingForConcurrentReaders) {
  test::TempFolder folder;
  const auto path = folder.path() / "zone.floor";
  ASSERT_TRUE(replaceFileAtomically(path, "1").has_value());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const auto content = readWholeFile(path, 100);
      if (!content || !content->has_value() || (**content != "1" && **content != "22")) ++torn;
    }
  });
  // Where the file system has no POSIX-style rename (Wine, FAT), a replace that meets a reader's open handle
  // fails whole and leaves the old content, which is just as good for the floor: it is raised again later.
  int replaced = 0;
  std::string last = "1";
  for (int i = 0; i < 200; ++i) {
    const std::string content = i % 2 == 0 ? "22" : "1";
    if (replaceFileAtomically(path, content).has_value()) {
      ++replaced;
      last = content;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(replaced, 0);
  EXPECT_EQ(**readWholeFile(path, 100), last);
  EXPECT_EQ(entriesIn(folder.path()), 1);
}

TEST(WindowsFiles, ErrorsNameThePathTheUserGave) {
  test::TempFolder folder;
  const auto path = folder.path() / "missing folder" / "x.key";
  const auto created = createFileExclusively(path, "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().message().starts_with("open " + path.string() + ": ")) << created.error().message();
  EXPECT_EQ(created.error().message().find(".tmp"), std::string::npos);
}

}  // namespace
}  // namespace quill::platform
