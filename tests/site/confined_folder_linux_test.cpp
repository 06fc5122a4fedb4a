/*
 * Checks that names opened below a site folder cannot lead out of it, and that absolutePath gives
 * clean absolute paths. The fixture builds a site folder full of links beside an outside folder
 * with a secret, and its tests run once for each Lookup through openBelow, so both lookups face
 * the same names. The absolutePath tests change the current folder and $PWD of the whole process,
 * and a guard object restores them.
 */
#include "platform/absolute_path.hpp"
#include "platform/confined_folder.hpp"
#include "platform/confined_walk_linux.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

// Reads at most 64 bytes, enough for the short texts the fixture writes. A failed read marks the
// test as failed and gives an empty string.
std::string readAll(const OpenFile& file) {
  std::string text(64, '\0');
  auto got = file.readAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(got.has_value());
  text.resize(got ? *got : 0);
  return text;
}

// How a file below the folder is opened: the way the program does (openat2), or by the walk it falls back on
// where openat2 is missing; both must let the same names through and refuse the same ones.
enum class Lookup { kernel, walk };

class ConfinedFolderTest : public testing::TestWithParam<Lookup> {
 protected:
  ConfinedFolderTest() {
    outside.write("secret.txt", "secret");
    site.write("index.html", "home");
    site.write("docs/page.txt", "page");
    // A relative target is resolved from the folder that holds the link, here the site folder
    // itself.
    fs::create_symlink("docs/page.txt", site.path() / "inside-link");
    // Climbs from docs to the site folder and returns to docs, so a ".." inside a link is not in
    // itself a way out.
    fs::create_symlink("../docs", site.path() / "docs" / "up-and-back");
    fs::create_symlink(outside.path() / "secret.txt", site.path() / "absolute-out");
    fs::create_symlink(fs::relative(outside.path() / "secret.txt", site.path()), site.path() / "relative-out");
    // The root entry in /proc is a link the kernel follows by jumping straight to the process's
    // root folder, not by reading a path, so a check on link text alone would not catch it.
    fs::create_symlink("/proc/self/root/etc/hostname", site.path() / "magic-out");
    fs::create_symlink(outside.path(), site.path() / "folder-out");
  }

  ~ConfinedFolderTest() override {
    if (siteHandle_ >= 0) ::close(siteHandle_);
  }

  // Opens `name` below the site folder with the lookup under test, with the flags the program uses.
  Result<OpenFile> openBelow(const std::string& name) {
    if (GetParam() == Lookup::kernel) {
      // Opened on the first call and reused. If the site folder cannot be opened, value() throws
      // and the test fails there.
      if (!root_) root_.emplace(ConfinedFolder::open(site.path().string()).value());
      return root_->openFile(name);
    }
    if (siteHandle_ < 0) siteHandle_ = ::open(site.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // O_NONBLOCK keeps the open of a pipe without a writer from hanging, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    return openBeneathByWalking(siteHandle_, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }

  test::TempFolder outside;
  test::TempFolder site;

 private:
  std::optional<ConfinedFolder> root_;
  int siteHandle_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Lookups, ConfinedFolderTest, testing::Values(Lookup::kernel, Lookup::walk),
                         [](const testing::TestParamInfo<Lookup>& info) {
                           // The result becomes part of the test's name, where only letters,
                           // digits and underscores are allowed.
                           return info.param == Lookup::kernel ? std::string("Openat2") : std::string("Walk");
                         });

TEST_P(ConfinedFolderTest, OpensFilesAndFollowsLinksThatStayInside) {
  // A ".." applies to the place a link led to, not to the text before it:
  // docs/up-and-back/up-and-back is docs again, so the ".." after it reaches the site folder and
  // finds index.html.
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "home"},
      {"docs/page.txt", "page"},
      {"docs//page.txt", "page"},
      {"inside-link", "page"},
      {"docs/up-and-back/page.txt", "page"},
      {"docs/../index.html", "home"},
      {"./docs/./page.txt", "page"},
      {"docs/up-and-back/up-and-back/../index.html", "home"},
      {"chain", "page"},
  };
  // Adds a second hop: chain leads to inside-link, which leads to docs/page.txt.
  fs::create_symlink("inside-link", site.path() / "chain");
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    auto file = openBelow(name);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(readAll(*file), content);
    auto info = file->info();
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->isRegular);
    EXPECT_EQ(info->size, content.size());
  }
  // Folders open as well, even the site folder itself through "." or "docs/..", so a caller has to
  // ask info() what it got.
  for (const std::string name : {"docs", "docs/", "docs/up-and-back", "docs/..", "."}) {
    SCOPED_TRACE(name);
    auto folder = openBelow(name);
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    EXPECT_TRUE(folder->info()->isFolder);
  }
}

TEST_P(ConfinedFolderTest, RefusesEveryWayOut) {
  // A loop of links, and a link whose way out is hidden behind a link that stays inside.
  fs::create_symlink("loop-b", site.path() / "loop-a");
  fs::create_symlink("loop-a", site.path() / "loop-b");
  // docs/up-and-back is docs, the first ".." gives the site folder and the second its parent,
  // where the outside folder lies.
  fs::create_symlink("docs/up-and-back/../..", site.path() / "hidden-out");
  // The explicit length of 15 keeps the NUL and ".png" in the string; read as a C string, the name
  // would end at index.html and open. The names that go on after index.html use a regular file as
  // a folder.
  const std::string cases[] = {
      "../" + outside.path().filename().string() + "/secret.txt",
      outside.path().string() + "/secret.txt",
      "absolute-out",
      "relative-out",
      "magic-out",
      "folder-out/secret.txt",
      "docs/../../" + outside.path().filename().string() + "/secret.txt",
      std::string("index.html\0.png", 15),
      "missing.txt",
      "",
      "..",
      "index.html/",
      "index.html/..",
      "loop-a",
      "hidden-out/" + outside.path().filename().string() + "/secret.txt",
      "docs/up-and-back/../../" + outside.path().filename().string() + "/secret.txt",
  };
  for (const auto& name : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(openBelow(name).has_value());
  }
}

TEST_P(ConfinedFolderTest, OpensANamedPipeWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo((site.path() / "pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until someone opens it for writing, which would
  // hang the test here.
  auto pipe = openBelow("pipe");
  ASSERT_TRUE(pipe.has_value());
  auto info = pipe->info();
  ASSERT_TRUE(info.has_value());
  // A pipe is neither kind, so these two flags are enough for a caller to turn it away.
  EXPECT_FALSE(info->isRegular);
  EXPECT_FALSE(info->isFolder);
}

TEST(ConfinedFolder, OpensOnlyFoldersItCanRead) {
  test::TempFolder outside;
  test::TempFolder site;
  site.write("index.html", "home");
  fs::create_directory(site.path() / "docs");
  fs::create_symlink(outside.path(), site.path() / "folder-out");
  EXPECT_FALSE(ConfinedFolder::open((site.path() / "missing").string()).has_value());
  EXPECT_FALSE(ConfinedFolder::open((site.path() / "index.html").string()).has_value());
  // An empty name is refused, not taken as the current folder as absolutePath does.
  EXPECT_FALSE(ConfinedFolder::open("").has_value());
  EXPECT_TRUE(ConfinedFolder::open((site.path() / "docs").string()).has_value());
  // The folder itself may be named through a link that leads elsewhere; confinement starts below
  // it.
  EXPECT_TRUE(ConfinedFolder::open((site.path() / "folder-out").string()).has_value());
}

// Sets the current folder and $PWD for one test, and puts both back.
class CurrentFolder {
 public:
  CurrentFolder(const fs::path& folder, const std::string& pwd) : folder_(fs::current_path()) {
    if (const char* old = std::getenv("PWD")) pwd_ = old;
    fs::current_path(folder);
    ::setenv("PWD", pwd.c_str(), 1);
  }
  ~CurrentFolder() {
    fs::current_path(folder_);
    ::setenv("PWD", pwd_.c_str(), 1);
  }

 private:
  fs::path folder_;
  std::string pwd_;
};

TEST(AbsolutePath, JoinsToTheCurrentFolderAndCleans) {
  test::TempFolder place;
  // The temporary folder may be reached through a link, so its resolved name is used for both the
  // current folder and $PWD.
  const auto current = fs::canonical(place.path()).string();
  // Declared after place and so destroyed before it: the process has left the folder by the time
  // place is destroyed.
  CurrentFolder here(current, current);
  struct Case {
    std::string path;
    std::string absolute;
  };
  // In "/srv//site/./a/../b" the doubled slash and the "." drop out and ".." takes "a" with it,
  // leaving /srv/site/b. A ".." at the root stays at the root.
  const Case cases[] = {
      {"/srv/site/", "/srv/site"},
      {"/srv//site/./a/../b", "/srv/site/b"},
      {"/..", "/"},
      {"/", "/"},
      {".", current},
      {"", current},
      {"site/", current + "/site"},
      {"./site/../other", current + "/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(absolutePath(c.path), c.absolute);
  }
}

TEST(AbsolutePath, KeepsTheNameTheShellGaveTheCurrentFolder) {
  test::TempFolder place;
  fs::create_directory(place.path() / "real");
  fs::create_symlink(place.path() / "real", place.path() / "named");
  {
    // $PWD names the same folder through a link, so the result keeps the link's name instead of
    // the resolved one.
    CurrentFolder here(place.path() / "real", (place.path() / "named").string());
    EXPECT_EQ(absolutePath("site"), (place.path() / "named" / "site").string());
  }
  {
    // A stale $PWD that names another folder is not believed.
    CurrentFolder here(place.path() / "real", place.path().string());
    // $PWD names the parent here, so the path comes from the system's current folder, which has
    // its links resolved; hence canonical().
    EXPECT_EQ(absolutePath("site"), (fs::canonical(place.path()) / "real" / "site").string());
  }
}

}  // namespace
}  // namespace quill::platform
