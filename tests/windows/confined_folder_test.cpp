// Files below a folder as Windows names them: backslashes, drives, streams, devices, links.
#include "platform/confined_folder.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.hpp"
#include "links.hpp"

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

class WindowsConfinedFolder : public testing::Test {
 protected:
  WindowsConfinedFolder() {
    site.write("index.html", "home");
    site.write("a/b.txt", "below a");
    // This name and the next start like the devices COM1 and CON without being them, so a rule
    // that only compared prefixes would wrongly refuse them.
    site.write("com10.txt", "not a device");
    site.write("console.txt", "not a device either");
    outside.write("secret.txt", "outside");
  }

  // Folds every outcome into one text to compare. "refused" stands for any failure of openFile,
  // whatever its cause, so a test of a name rule needs a file that would otherwise be found.
  std::string contentOf(std::string_view relative) {
    auto folder = ConfinedFolder::open(site.path().string());
    if (!folder) return "open folder failed: " + folder.error().message();
    auto file = folder->openFile(relative);
    if (!file) return "refused";
    auto info = file->info();
    if (!info) return "info failed";
    if (info->isFolder) return "folder";
    std::string content(info->size, '\0');
    auto read = file->readAt(0, std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
    if (!read || *read != content.size()) return "read failed";
    return content;
  }

  test::TempFolder site;
  test::TempFolder outside;
};

TEST_F(WindowsConfinedFolder, OpensPlainNamesWithEitherSeparator) {
  EXPECT_EQ(contentOf("index.html"), "home");
  // Windows ignores case in file names, so this reaches the same file.
  EXPECT_EQ(contentOf("INDEX.HTML"), "home");
  EXPECT_EQ(contentOf("a/b.txt"), "below a");
  EXPECT_EQ(contentOf("a\\b.txt"), "below a");
  EXPECT_EQ(contentOf("a"), "folder");
  EXPECT_EQ(contentOf("com10.txt"), "not a device");
  EXPECT_EQ(contentOf("console.txt"), "not a device either");
}

TEST_F(WindowsConfinedFolder, RefusesEveryNameThatLeavesOrMeansSomethingElse) {
  // Some of these exist as plain files, so a refusal is the name rule and not a missing file.
  site.write("a/b.txt.", "");
  // The groups are steps to the parent, rooted and drive paths, streams, device names in any case
  // and with extensions, trailing dots or spaces, which Win32 strips, and wildcards. The bytes C2
  // B9 are a superscript one in UTF-8, which Windows takes as a digit in COM names.
  const char* cases[] = {
      "..\\" ,         "a\\..\\..\\x",     "../x",        "/index.html",     "\\index.html",
      "C:index.html",  "C:\\Windows\\win.ini", "index.html:stream", "index.html::$DATA",
      "con",           "CON",              "con.txt",     "nul.tar.gz",      "Aux",
      "prn.html",      "com1",             "COM9.log",    "lpt1",            "lpt9.x",
      "conin$",        "CONOUT$",          "a/nul",       "com\xC2\xB9",     "index.html.",
      "index.html ",   "a./b.txt",         "a /b.txt",    "in*.html",        "in?ex.html",
      "a\\b.txt.",
  };
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(contentOf(name), "refused");
  }
}

TEST_F(WindowsConfinedFolder, FollowsLinksInsideAndRefusesLinksLeadingOut) {
  // Local to the test, so the links are removed before the fixture's folders are cleaned up.
  test::MadeLinks links;
  // The first link shows whether links can be made here at all; after it, a failure is an error
  // and no longer a reason to skip.
  const auto made = links.folder(site.path() / "inside", site.path() / "a");
  if (!made.empty()) GTEST_SKIP() << made;
  ASSERT_EQ(links.folder(site.path() / "out", outside.path()), "");
  ASSERT_EQ(links.file(site.path() / "secret.txt", outside.path() / "secret.txt"), "");

  EXPECT_EQ(contentOf("inside/b.txt"), "below a");
  // Three ways out: a file below a linked folder, the linked folder itself and a linked file.
  EXPECT_EQ(contentOf("out/secret.txt"), "refused");
  EXPECT_EQ(contentOf("out"), "refused");
  EXPECT_EQ(contentOf("secret.txt"), "refused");
}

}  // namespace
}  // namespace quill::platform
