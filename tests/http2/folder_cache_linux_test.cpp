// The folder's file cache behind the real HTTP/2 server: a change made just before a request shows in its
// answer at once, however often the file was asked for before.
#include "h2_client.hpp"
#include "server_fixture.hpp"
#include "site/folder/folder.hpp"
#include "support/environment.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace quill::test {
namespace {

namespace fs = std::filesystem;

// A copy of what one stream held once its wait was over, detached from the client. lastModified
// stays empty when the answer has no such header.
struct Answer {
  int status = 0;
  std::string body;
  std::string lastModified;
};

// Opens without O_TRUNC or O_CREAT, so the file must already exist and keeps its inode; its size
// grows only if the bytes reach past the end. A failed ASSERT leaves just this helper, and the
// calling test goes on.
void writeAt(const fs::path& path, std::uint64_t offset, const std::string& bytes) {
  const int file = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(file, 0) << path;
  ASSERT_EQ(::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(file);
}

void append(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes it,
  // so the bytes are in the file before the caller sends its next request.
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Sets up a real cache inside a real folder over a temporary directory. The tests change files on
// disk, ask through ask() and read the cache's counters through cache_ to tell a kept answer from
// a fresh lookup.
class FolderCache : public testing::Test {
 protected:
  explicit FolderCache(site::FileCacheLimits limits = {}) {
    auto events = platform::FileEvents::open();
    EXPECT_TRUE(events.has_value());
    auto cache = std::make_unique<site::FileCache>(std::move(*events), limits);
    // Taken before the cache moves into the folder. Moving a unique_ptr leaves the object where it
    // is, so the pointer stays good for as long as folder_ lives.
    cache_ = cache.get();
    auto root = platform::ConfinedFolder::open(site.path().string());
    EXPECT_TRUE(root.has_value());
    folder_ = std::make_shared<site::Folder>(std::move(*root), std::move(cache));
  }

  // Asks for every path of `paths` at once, on one connection, so that they reach the server in one read.
  static Task<std::vector<Answer>> ask(H2Client& client, const std::vector<std::string>& paths) {
    std::vector<std::int32_t> ids;
    // There is no co_await between the submits, so the whole batch is queued before this coroutine
    // gives way.
    for (const auto& path : paths) ids.push_back(client.submit("GET", path));
    // Captures the ids and the client by reference. Both outlast the wait, because this
    // coroutine's frame stays alive while until() polls.
    const std::function<bool()> answered = [&] {
      for (auto id : ids) {
        if (!client.streams[id].closed) return false;
      }
      return true;
    };
    const bool done = co_await client.until(answered);
    // An EXPECT lets the rest run after a timeout, so the result still has one entry per path, in
    // the order of the paths, and callers can index it.
    EXPECT_TRUE(done);
    std::vector<Answer> answers;
    for (auto id : ids) {
      const auto& stream = client.streams[id];
      answers.push_back({stream.status, stream.body, std::string(stream.headers.get("last-modified").value_or(""))});
    }
    co_return answers;
  }

  // One round of a case: the file is asked for twice (the second answer comes from the cache), changed, and
  // asked for twice in one batch.
  template <class Case>
  Task<> changeAndAsk(H2Client& client, const Case& c, const Answer& before, const Answer& after) {
    const std::string& name = c.name;
    const std::string& path = c.path;
    clearSite();
    c.prepare();
    // The coroutine ask() holds only a reference to the paths, so the vector has to live until the
    // task has finished.
    const std::vector<std::string> once = {path};
    const auto first = co_await ask(client, once);
    // Read after the first answer: if the count is still the same after the second one, that
    // answer needed no new lookup.
    const auto taken = cache_->takenIn();
    const auto again = co_await ask(client, once);
    const std::vector<Answer> both = {first[0], again[0]};
    for (const auto& answer : both) {
      EXPECT_EQ(answer.status, before.status) << name;
      if (before.status == 200) EXPECT_EQ(answer.body, before.body) << name;
    }
    if (before.status == 200) {
      // The second answer came from the cache, so the change below has a kept file to make stale.
      EXPECT_EQ(cache_->takenIn(), taken) << name;
      EXPECT_GT(cache_->size(), 0u) << name;
    }
    // Nothing is awaited between the change and the next ask, so the cache gets no pause in which
    // to catch up.
    c.change();
    // Two requests in one batch show both halves of the rule: the first must look the file up
    // anew, and the second may use what the first brought in. For a file that answers 200 before
    // and after, the count therefore rises by exactly one.
    const std::vector<std::string> twice = {path, path};
    const auto changed = co_await ask(client, twice);
    for (const auto& answer : changed) {
      EXPECT_EQ(answer.status, after.status) << name;
      if (after.status == 200) {
        EXPECT_EQ(answer.body, after.body) << name;
      }
      // The date is compared with the first answer's, as an unchanged body alone could not show
      // that the file's times were read again.
      if (c.newDate) {
        EXPECT_NE(answer.lastModified, first[0].lastModified) << name;
      }
    }
    // What the cache held was dropped: the file was looked up anew, even where it answers the same.
    if (before.status == 200 && after.status == 200) EXPECT_EQ(cache_->takenIn(), taken + 1) << name;
  }

  // Rights taken away by a case come back first, so that its files can go.
  void clearSite() {
    for (const auto& entry : fs::directory_iterator(site.path())) {
      // fs::permissions follows links, so a link is skipped: its target may lie outside the site
      // or be gone already. Only top-level entries get their rights back, so a case that takes
      // rights from something deeper needs more here.
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all);
      // For a link, remove_all takes away the link itself and leaves its target alone.
      fs::remove_all(entry.path());
    }
    // No rights need restoring here: removing a file depends on the rights of its folder, and the
    // cases take none from this folder or from a folder in it.
    for (const auto& entry : fs::directory_iterator(outside.path())) fs::remove_all(entry.path());
  }

  TempFolder site;
  TempFolder outside;
  // Not owned: the cache belongs to folder_. As members go in reverse order, folder_ lets go of
  // its share before the two temporary folders are destroyed.
  site::FileCache* cache_ = nullptr;
  std::shared_ptr<site::Folder> folder_;
};

// Runs a table of changes, each for several rounds over a single connection. A row gives the
// answer before and after the change, and changeAndAsk() does the asking and checks the cache's
// counters.
TEST_F(FolderCache, EveryChangeShowsInTheVeryNextAnswer) {
  ASSERT_NE(cache_, nullptr);
  // Root reads files whatever their mode bits say, so the rows that take rights away expect 200
  // with the old body for root and 404 for other users.
  const bool root = ::geteuid() == 0;
  const fs::path in = site.path();
  const fs::path out = outside.path();
  // prepare starts from empty folders; change runs after the file has been answered twice. The
  // bodies are compared only where the matching status is 200.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string path;
    int before;
    std::string beforeBody;
    std::function<void()> change;
    int after;
    std::string afterBody;  // compared for 200 only
    bool newDate = false;   // Last-Modified must differ
  };
  const std::string big(100 * 1024, 'a');  // beyond the kept size: the cache keeps its descriptor
  std::string bigChanged = big;
  // The same offset as the writeAt() in the row for a kept descriptor. It lies inside the 102400
  // bytes, so the size stays the same and one byte tells old from new.
  bigChanged[50000] = 'b';
  const std::vector<Case> cases = {
      {"rewritten in place, same size", [&] { site.write("f.txt", "old!"); }, "/f.txt", 200, "old!",
       [&] { writeAt(in / "f.txt", 0, "new!"); }, 200, "new!"},
      {"a kept descriptor's file rewritten in place", [&] { site.write("big.bin", big); }, "/big.bin", 200, big,
       [&] { writeAt(in / "big.bin", 50000, "b"); }, 200, bigChanged},
      {"appended", [&] { site.write("f.txt", "abc"); }, "/f.txt", 200, "abc", [&] { append(in / "f.txt", "def"); },
       200, "abcdef"},
      {"truncated", [&] { site.write("f.txt", "abcdef"); }, "/f.txt", 200, "abcdef",
       [&] { fs::resize_file(in / "f.txt", 2); }, 200, "ab"},
      {"a kept descriptor's file truncated", [&] { site.write("big.bin", big); }, "/big.bin", 200, big,
       [&] { fs::resize_file(in / "big.bin", 3); }, 200, "aaa"},
      {"renamed over", [&] { site.write("f.txt", "old"); }, "/f.txt", 200, "old",
       [&] {
         // The new content is written under another name and then moved over f.txt. The name
         // passes to a different inode in one step, and the old file's bytes are not touched.
         site.write("f.tmp", "new");
         fs::rename(in / "f.tmp", in / "f.txt");
       },
       200, "new"},
      {"deleted", [&] { site.write("f.txt", "old"); }, "/f.txt", 200, "old", [&] { fs::remove(in / "f.txt"); }, 404,
       ""},
      {"created", [&] {}, "/f.txt", 404, "", [&] { site.write("f.txt", "new"); }, 200, "new"},
      {"made unreadable", [&] { site.write("f.txt", "old"); }, "/f.txt", 200, "old",
       [&] { fs::permissions(in / "f.txt", fs::perms::none); }, root ? 200 : 404, "old"},
      {"touched", [&] { site.write("f.txt", "old"); }, "/f.txt", 200, "old",
       [&] { fs::last_write_time(in / "f.txt", fs::last_write_time(in / "f.txt") - std::chrono::hours(30)); }, 200,
       "old", true},
      {"replaced by a folder", [&] { site.write("f.txt", "old"); }, "/f.txt", 200, "old",
       [&] {
         // The path now names a folder, for which 301 is expected. Since that is not 200, neither
         // the body nor the lookup count is compared.
         fs::remove(in / "f.txt");
         fs::create_directory(in / "f.txt");
       },
       301, ""},
      {"its folder renamed", [&] { site.write("d/f.txt", "old"); }, "/d/f.txt", 200, "old",
       [&] { fs::rename(in / "d", in / "e"); }, 404, ""},
      {"its folder replaced", [&] {
         site.write("d/f.txt", "old");
         site.write("e/f.txt", "new");
       },
       "/d/f.txt", 200, "old",
       [&] {
         // The old folder has to move away first, since renaming onto a folder that still has
         // files in it fails. The file /d/f.txt itself is not written to: only names above it
         // change.
         fs::rename(in / "d", in / "x");
         fs::rename(in / "e", in / "d");
       },
       200, "new"},
      {"its folder deleted and made anew", [&] { site.write("d/e/f.txt", "old"); }, "/d/e/f.txt", 200, "old",
       [&] {
         // Two levels go and come back under the same names, so a watch bound to the old folders
         // would hear nothing of the new file.
         fs::remove_all(in / "d");
         site.write("d/e/f.txt", "new");
       },
       200, "new"},
      {"its folder made unreadable", [&] { site.write("d/f.txt", "old"); }, "/d/f.txt", 200, "old",
       [&] { fs::permissions(in / "d", fs::perms::none); }, root ? 200 : 404, "old"},
      {"a link on the way swapped to point outside",
       [&] {
         // Both folders hold an f.txt with different text, so a stale answer ("in") and one that
         // leaves the site ("out") would each fail against the expected 404.
         site.write("inside/f.txt", "in");
         outside.write("f.txt", "out");
         fs::create_directory_symlink("inside", in / "l");
       },
       "/l/f.txt", 200, "in",
       [&] {
         // The new link is made under a spare name and renamed over the old one, so l exists at
         // every moment and changes its target in one step.
         fs::create_directory_symlink(out, in / "l.tmp");
         fs::rename(in / "l.tmp", in / "l");
       },
       404, ""},
      {"a link on the way made anew to point outside",
       [&] {
         site.write("inside/f.txt", "in");
         outside.write("f.txt", "out");
         fs::create_directory_symlink("inside", in / "l");
       },
       "/l/f.txt", 200, "in",
       [&] {
         // Here l is missing for a moment between removal and creation, and its new target is a
         // relative path instead of an absolute one.
         fs::remove(in / "l");
         fs::create_directory_symlink(fs::relative(out, in), in / "l");
       },
       404, ""},
      {"a folder a link leads to replaced",
       [&] {
         site.write("real/sub/f.txt", "old");
         fs::create_directory_symlink("real/sub", in / "l");
       },
       "/l/f.txt", 200, "old",
       [&] {
         // Neither the link nor the site's top folder changes here. The change is inside real,
         // which the requested path /l/f.txt does not name, so the folders on the way to a link's
         // target have to be followed too.
         fs::rename(in / "real" / "sub", in / "real" / "gone");
         site.write("real/sub/f.txt", "new");
       },
       200, "new"},
      {"a link to a file made to point elsewhere",
       [&] {
         site.write("a.txt", "a");
         site.write("b.txt", "b");
         fs::create_symlink("a.txt", in / "l");
       },
       "/l", 200, "a",
       [&] {
         // The link is the last part of the path this time. Neither a.txt nor b.txt is changed,
         // only which of them l leads to.
         fs::create_symlink("b.txt", in / "l.tmp");
         fs::rename(in / "l.tmp", in / "l");
       },
       200, "b"},
      {"written through another hard link",
       [&] {
         site.write("f.txt", "old");
         // Both names share one inode, and the change is made through the one outside the site. A
         // watch on the site's folder does not report that; one on the file itself does. Hard
         // links need both temporary folders on the same file system.
         fs::create_hard_link(in / "f.txt", out / "g.txt");
       },
       "/f.txt", 200, "old", [&] { writeAt(out / "g.txt", 0, "new"); }, 200, "new"},
      {"made unreadable through another hard link",
       [&] {
         site.write("f.txt", "old");
         fs::create_hard_link(in / "f.txt", out / "g.txt");
       },
       "/f.txt", 200, "old", [&] { fs::permissions(out / "g.txt", fs::perms::none); }, root ? 200 : 404, "old"},
      {"touched through another hard link",
       [&] {
         site.write("f.txt", "old");
         fs::create_hard_link(in / "f.txt", out / "g.txt");
       },
       "/f.txt", 200, "old",
       [&] { fs::last_write_time(out / "g.txt", fs::last_write_time(out / "g.txt") - std::chrono::hours(30)); }, 200,
       "old", true},
      {"a hidden name created", [&] {}, "/.secret", 404, "", [&] { site.write(".secret", "s"); }, 404, ""},
      {"the index file added", [&] { fs::create_directory(in / "docs"); }, "/docs/", 404, "",
       [&] { site.write("docs/index.html", "<p>docs</p>"); }, 200, "<p>docs</p>"},
      {"the index file removed", [&] { site.write("index.html", "<p>home</p>"); }, "/", 200, "<p>home</p>",
       [&] { fs::remove(in / "index.html"); }, 404, ""},
  };
  // With 25 rows this makes 500 rounds of four requests, so 2000 requests share the connection
  // when nothing fails.
  constexpr int kRounds = 20;

  ServerFixture server(folder_);
  const bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    const bool connected = co_await client->connect(server.port());
    EXPECT_TRUE(connected);
    for (const auto& c : cases) {
      // The first failed expectation ends the rounds of this row and of every later one, which
      // keeps the log to the change that broke.
      for (int round = 0; round < kRounds && !testing::Test::HasFailure(); ++round) {
        const Answer before{c.before, c.beforeBody, ""};
        const Answer after{c.after, c.afterBody, ""};
        // The task keeps references to c, before and after; all three stay in scope until it has
        // been awaited.
        auto step = changeAndAsk(*client, c, before, after);
        co_await std::move(step);
      }
    }
    client->close();
  }, std::chrono::seconds(60));
  EXPECT_TRUE(ok);
  // A failure may have stopped the loop while a file or folder had no rights. They are given back
  // here, before the temporary folders are destroyed.
  clearSite();
}

// Overflows the kernel's inotify queue on purpose and checks that a change whose own report was
// lost still shows in the next answer.
TEST_F(FolderCache, ReportsLostToAFullQueueDropEverything) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int queued = 0;
  limitFile >> queued;
  // The upper bound keeps the write loop below to about half a million turns. An unreadable limit
  // file leaves queued at 0 and skips the test as well.
  if (queued <= 0 || queued > 1 << 20) GTEST_SKIP() << "the queue's length is unknown";
  site.write("f.txt", "0");
  site.write("g.txt", "0");
  ServerFixture server(folder_);
  const bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    const bool connected = co_await client->connect(server.port());
    EXPECT_TRUE(connected);
    const std::vector<std::string> paths = {"/f.txt", "/g.txt"};
    const auto first = co_await ask(*client, paths);
    EXPECT_EQ(first[0].body, "0");
    // Both files must be kept at this point: g.txt, so that writes to it are reported at all, and
    // f.txt, so that there is something to go stale.
    EXPECT_EQ(cache_->size(), 2u);
    // Writes to g.txt alone fill the queue (a write and a close after writing in turn, which the system does
    // not merge and which its folder's watch does not take), so that the report of the change to f.txt is
    // lost; only the mark of lost reports tells of it.
    const auto other = site.path() / "g.txt";
    // Each call gives two reports, so a limit of 16384 means 8208 writes and 16416 reports, 32
    // more than fit.
    for (int i = 0; i < queued / 2 + 16; ++i) writeAt(other, 0, "1");
    // Has to come after the flood, so that the queue is already full. The size stays at one byte,
    // and a stale copy would answer "0".
    writeAt(site.path() / "f.txt", 0, "2");
    const std::vector<std::string> changed = {"/f.txt"};
    const auto after = co_await ask(*client, changed);
    EXPECT_EQ(after[0].body, "2");
    client->close();
  });
  EXPECT_TRUE(ok);
}

TEST_F(FolderCache, ChangesMadeWhileRequestsRunAreNeverAnsweredOlderThanTheyWere) {
  // Another thread makes new versions of a file, by renaming a new file over it and by pointing a link on the
  // way at a new folder; each answer must be at least the version completed before its request went out.
  constexpr int kVersions = 1500;
  // Version 0 has to exist under both paths before the writer starts, so that the first request
  // finds something.
  site.write("f.txt", "0");
  site.write("v0/f.txt", "0");
  fs::create_directory_symlink("v0", site.path() / "l");
  std::atomic<int> completed{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int v = 1; v <= kVersions && !stop; ++v) {
      // Writing aside and renaming means that a reader gets a whole old or a whole new version,
      // not a half-written one.
      site.write("f.tmp", std::to_string(v));
      fs::rename(site.path() / "f.tmp", site.path() / "f.txt");
      // The new folder is filled before the link is turned to it, so /l/f.txt leads to a file at
      // every moment.
      site.write("v" + std::to_string(v) + "/f.txt", std::to_string(v));
      fs::create_directory_symlink("v" + std::to_string(v), site.path() / "l.tmp");
      fs::rename(site.path() / "l.tmp", site.path() / "l");
      // Set after both renames, so that it is a lower bound for both paths at once.
      completed = v;
    }
  });
  ServerFixture server(folder_);
  const bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    const bool connected = co_await client->connect(server.port());
    EXPECT_TRUE(connected);
    const std::vector<std::string> paths = {"/f.txt", "/l/f.txt"};
    // The newest version seen so far on each path; an answer may not go back behind it either.
    int seen[2] = {0, 0};
    int stale = 0;
    while (completed < kVersions && stale == 0) {
      // Read before the requests go out. With 7 completed, an answer of 8 is fine, as that rename
      // may already be done, but 6 is too old.
      const int before = completed;
      const auto answers = co_await ask(*client, paths);
      for (std::size_t i = 0; i < answers.size(); ++i) {
        // The leading "0" makes an empty body count as version 0 instead of making stoi throw;
        // "012" still reads as 12. An answer other than 200 becomes -1, which is below every
        // possible bound.
        const int version = answers[i].status == 200 ? std::stoi("0" + answers[i].body) : -1;
        if (version < before || version < seen[i]) ++stale;
        EXPECT_GE(version, before) << paths[i];
        EXPECT_GE(version, seen[i]) << paths[i];
        seen[i] = std::max(seen[i], version);
      }
    }
    client->close();
  }, std::chrono::seconds(60));
  // Set before the join, so that the writer stops early when the loop above ended on a failure.
  // The join cannot be left out: destroying a joinable std::thread ends the program.
  stop = true;
  writer.join();
  EXPECT_TRUE(ok);
  // Were the writer done before the first request, the loop would not run at all; this check then
  // fails instead of letting the test pass without asking anything.
  EXPECT_GT(cache_->takenIn(), 0u);
}

// The same fixture with room for a single file, so that taking in a second one must push out the
// first.
class FolderCacheOfOne : public FolderCache {
 protected:
  FolderCacheOfOne() : FolderCache({.entries = 1}) {}
};

TEST_F(FolderCacheOfOne, AFileThatTakesTheRoomOfAnotherOnTheSameWayStillHearsOfChangesToIt) {
  site.write("inside/a.txt", "a");
  site.write("inside/b.txt", "b");
  // Text of its own, so that following the swapped link out of the site could not be mistaken for
  // the old answer "b".
  outside.write("b.txt", "out");
  fs::create_directory_symlink("inside", site.path() / "l");
  ServerFixture server(folder_);
  const bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    const bool connected = co_await client->connect(server.port());
    EXPECT_TRUE(connected);
    // b.txt's way is a.txt's, whose file is dropped to make room: the watches they share must stay.
    const std::vector<std::string> first = {"/l/a.txt"};
    const std::vector<std::string> second = {"/l/b.txt"};
    const auto a = co_await ask(*client, first);
    const auto b = co_await ask(*client, second);
    EXPECT_EQ(a[0].body, "a");
    EXPECT_EQ(b[0].body, "b");
    // Shows that a.txt did make way; without that the test would say nothing about shared watches.
    EXPECT_EQ(cache_->size(), 1u);
    fs::create_directory_symlink(outside.path(), site.path() / "l.tmp");
    fs::rename(site.path() / "l.tmp", site.path() / "l");
    const auto after = co_await ask(*client, second);
    EXPECT_EQ(after[0].status, 404);
    client->close();
  });
  EXPECT_TRUE(ok);
}

// Covers two ways to have no cached files: a folder on a file system without change reports, where
// the cache stays empty, and a variable that stops a cache from being created.
TEST(FolderCacheUse, NoneOnAFileSystemThatDoesNotReportEveryChangeNorWhenTurnedOff) {
  // /proc reports no changes; its files must be looked up every time.
  auto events = platform::FileEvents::open();
  ASSERT_TRUE(events.has_value());
  auto cache = std::make_unique<site::FileCache>(std::move(*events), site::FileCacheLimits{});
  auto* kept = cache.get();
  auto root = platform::ConfinedFolder::open("/proc/self");
  ASSERT_TRUE(root.has_value());
  auto folder = std::make_shared<site::Folder>(std::move(*root), std::move(cache));
  ServerFixture server(folder);
  const bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    const bool connected = co_await client->connect(server.port());
    EXPECT_TRUE(connected);
    client->submit("GET", "/status");
    // The first request of a new client connection gets stream id 1, so the id that submit()
    // returned is not needed.
    const std::function<bool()> answered = [&] { return client->streams[1].closed; };
    const bool done = co_await client->until(answered);
    EXPECT_TRUE(done);
    EXPECT_EQ(client->streams[1].status, 200);
    client->close();
  });
  EXPECT_TRUE(ok);
  // The file was answered with 200 and yet not kept. The local folder still owns the cache, so the
  // pointer is good here.
  EXPECT_EQ(kept->size(), 0u);

  for (const char* value : {"off", "OFF"}) {
    setVariable("QIL_TUNNEL_FILE_CACHE", value);
    EXPECT_EQ(site::FileCache::create(), nullptr) << value;
  }
  // The environment belongs to the whole process, so the setting is taken back for the check below
  // and for tests that run later.
  setVariable("QIL_TUNNEL_FILE_CACHE", std::nullopt);
  EXPECT_NE(site::FileCache::create(), nullptr);
}

}  // namespace
}  // namespace quill::test
