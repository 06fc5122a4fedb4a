// The key file and the list floor on Windows: created once, replaced whole.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/whole_file.hpp"
#include "support/temp_folder.hpp"

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

// Counts what a folder holds, so that a test can show no temporary file was left beside the real
// one.
int entriesIn(const fs::path& folder) {
  return static_cast<int>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The one entry of the file's access list, for the user running this, not inherited: what 0600 is elsewhere.
void expectOwnerOnly(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The list returned in dacl lies inside the descriptor's allocation, so the descriptor is freed
  // only after the last look at an entry.
  ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  // Protected means that the parent folder's entries are not inherited.
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  // A null list would grant everyone full access, unlike an empty one, which grants nothing.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* entry = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, reinterpret_cast<void**>(&entry)));
  EXPECT_EQ(entry->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first call has no buffer and serves only to learn the size needed; the second one fills
  // it.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  // The SID is stored inline in the entry from SidStart on, so the address of that field is the
  // SID.
  EXPECT_TRUE(::EqualSid(&entry->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  ::LocalFree(descriptor);
}

TEST(WindowsFiles, TheKeyAndTheFloorAreTheUsersAlone) {
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine keeps no access lists of files: it makes them up from the Unix permission bits";
  }
  test::TempFolder folder;
  const auto key = folder.path() / "a.key";
  ASSERT_TRUE(createFileExclusively(key, "secret\n").has_value());
  expectOwnerOnly(key);
  const auto floor = folder.path() / "zone.floor";
  ASSERT_TRUE(replaceFileAtomically(floor, "1").has_value());
  // The second call replaces an existing file, so the access list is checked after a replacement
  // and not just after a creation.
  ASSERT_TRUE(replaceFileAtomically(floor, "2").has_value());
  expectOwnerOnly(floor);
}

TEST(WindowsFiles, OnlyOneOfRacingCreatorsWinsAndEveryoneReadsItsContent) {
  for (int round = 0; round < 8; ++round) {
    test::TempFolder folder;
    const auto path = folder.path() / "race.tld.key";
    // Per creator: -1 for an error, 0 for finding the file already there, 1 for having made it.
    // Each thread writes only its own int, so no lock is needed.
    std::vector<int> won(4, -1);
    std::vector<std::thread> creators;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value, as the loop moves on while the threads run.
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
    // Losing creators must leave nothing behind either.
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
  // fails whole and leaves the old content, which is just as good for the floor: it is raised again later. How
  // many meet one is the scheduler's doing (under Wine, on an idle machine, nearly all), so the race counts none.
  std::string last = "1";
  for (int i = 0; i < 200; ++i) {
    const std::string content = i % 2 == 0 ? "22" : "1";
    if (replaceFileAtomically(path, content).has_value()) last = content;
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(**readWholeFile(path, 100), last);
  // With no reader left, a replace goes through, so the race above was not one of replaces that never could.
  const std::string after = last == "1" ? "22" : "1";
  ASSERT_TRUE(replaceFileAtomically(path, after).has_value());
  EXPECT_EQ(**readWholeFile(path, 100), after);
  EXPECT_EQ(entriesIn(folder.path()), 1);
}

TEST(WindowsFiles, ErrorsNameThePathTheUserGave) {
  test::TempFolder folder;
  const auto path = folder.path() / "missing folder" / "x.key";
  const auto created = createFileExclusively(path, "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().message().starts_with("open " + path.string() + ": ")) << created.error().message();
  // The message must not show the name of a temporary file the user never asked for.
  EXPECT_EQ(created.error().message().find(".tmp"), std::string::npos);
}

}  // namespace
}  // namespace quill::platform
