// The program as its user meets it: the real binary, its output, its exit status and the files it leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "app/site_key.hpp"
#include "base/defaults.hpp"
#include "support/app_process.hpp"
#include "support/descriptors.hpp"
#include "support/temp_folder.hpp"

namespace quill::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Must stay above kUsage, which is built from it: globals in one file are initialised from top to
// bottom.
const std::string kExample(kExampleDomain);

// Compared byte for byte with the program's output, so the spaces and tabs count too.
const std::string kUsage =
    "Quillmere Tunnel 1.2.0 serves a site on the Quillmere web from this computer.\n"
    "\n"
    "  quillmere-tunnel " +
    kExample +
    " 8080                    a server running here, on port 8080\n"
    "  quillmere-tunnel " +
    kExample +
    " http://localhost:8080   the same\n"
    "  quillmere-tunnel " +
    kExample +
    " ./my-site               a folder of files\n"
    "\n"
    "  -connections int\n"
    "    \tconnections to keep open to each gateway of the Quillmere web (1 to 4) (default 2)\n"
    "  -key string\n"
    "    \tthe key file to use (default: one per domain in this computer's settings folder)\n"
    "  -quiet\n"
    "    \tdon't print each visit\n";

// The error in the parentheses varies, so tests wait for this fixed end. Once it shows, the banner
// is out and the first fetch has failed.
const std::string kPollingLineEnd = "). Trying again every 30 seconds.\n";

// A loopback port that nothing listens on, so that every list fetch fails at once and the program only polls.
int closedPort() {
  // The port in `address` stays 0, so bind lets the system pick a free one and getsockname tells
  // which. The socket is closed without ever listening, so a later connection to that port is
  // refused at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The blank lines and the indent matter: runUntilPolling and the test of two racing starts find
// the key by them.
std::string bannerFor(const std::string& domain, const std::string& from, const std::string& key) {
  return "Quillmere Tunnel 1.2.0: " + domain + " from " + from + "\n\nThis computer's key for " + domain + ":\n\n  " +
         key + "\n\n";
}

// The text of a log line without its "HH:MM:SS " prefix, or a note that the prefix is missing.
std::string withoutTimePrefix(const std::string& line) {
  static const std::regex prefix("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ");
  // Returning a marked line instead of failing here makes the caller's comparison fail and show
  // the whole line.
  if (!std::regex_search(line, prefix)) return "(no time prefix) " + line;
  // Eight characters of time and one space.
  return line.substr(9);
}

// Each test gets folders and a port of its own, so keys written by one run are met again only by
// later runs in the same test.
class CommandLine : public testing::Test {
 protected:
  // Both home variables point into the temporary folder, so what a run writes to its settings can
  // be checked there, and the list URL leads to the closed port.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"QIL_TUNNEL_ZONE_URL", "http://127.0.0.1:" + std::to_string(port) + "/zone"}};
  }
  fs::path settingsFolder() const { return home.path() / "config" / "quillmere-tunnel"; }
  // Tells whether a run left anything behind, provided the test itself put nothing into `home`.
  bool homeIsEmpty() const { return fs::is_empty(home.path()); }

  std::unique_ptr<test::AppProcess> start(const std::vector<std::string>& args) const {
    return std::make_unique<test::AppProcess>(test::programPath(), args, environment());
  }
  // Runs a command line that ends by itself.
  std::unique_ptr<test::AppProcess> finish(const std::vector<std::string>& args) const {
    auto process = start(args);
    EXPECT_TRUE(process->waitForExit(20s)) << "still running: " << process->out() << process->err();
    return process;
  }
  // Runs until the first poll of the list has failed, then interrupts with `signal`; the banner's key text.
  std::string runUntilPolling(const std::vector<std::string>& args, int signal = SIGINT) const {
    auto process = start(args);
    // The signal must wait for this line: sent earlier, it could end the run before the banner
    // with the key is out.
    EXPECT_TRUE(process->waitForOutput(kPollingLineEnd, 20s)) << process->out() << process->err();
    process->sendSignal(signal);
    EXPECT_TRUE(process->waitForExit(10s));
    EXPECT_EQ(process->status(), 0) << process->err();
    EXPECT_EQ(process->err(), "");
    // A 32-byte key in base64: 43 characters and one equals sign.
    static const std::regex key("This computer's key for [^\n]*:\n\n  ([A-Za-z0-9+/]{43}=)\n\n");
    std::smatch match;
    if (!std::regex_search(process->out(), match, key)) {
      ADD_FAILURE() << "no key in " << process->out();
      return "";
    }
    // The match points into the process's output, so the text is copied out before `process` is
    // destroyed.
    return match[1];
  }

  test::TempFolder home;
  test::TempFolder site;
  int port = closedPort();
};

TEST_F(CommandLine, RejectsWrongCommandLinesWithUsageAndStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // before the usage text
    int status;
  };
  // Asking for help ends with 0 and wrong use with 2, both with the usage on the error stream. A
  // lone "--" ends the flags, so "-quiet -- example.tld" leaves one positional argument, which is
  // too few and gets the usage without an error line. 9223372036854775808 is 2^63, one above the
  // highest signed 64-bit value, so it is out of range and not a parse error.
  const Case cases[] = {
      {{}, "", 2},
      {{"-h"}, "", 0},
      {{"-help"}, "", 0},
      {{"--h"}, "", 0},
      {{"--help", "example.tld", "8080"}, "", 0},
      {{"example.tld"}, "", 2},
      {{"example.tld", "8080", "-quiet"}, "", 2},  // nothing after the first positional argument is a flag
      {{"-quiet", "--", "example.tld"}, "", 2},
      {{"-nope", "example.tld", "8080"}, "flag provided but not defined: -nope\n", 2},
      {{"--nope=1"}, "flag provided but not defined: -nope\n", 2},
      {{"example.tld", "8080", "-key"}, "", 2},
      {{"-key"}, "flag needs an argument: -key\n", 2},
      {{"-connections", "two", "example.tld", "8080"}, "invalid value \"two\" for flag -connections: parse error\n", 2},
      {{"-connections=9223372036854775808", "example.tld", "8080"},
       "invalid value \"9223372036854775808\" for flag -connections: value out of range\n",
       2},
      {{"-quiet=maybe", "example.tld", "8080"}, "invalid boolean value \"maybe\" for -quiet: parse error\n", 2},
      {{"---quiet", "example.tld", "8080"}, "bad flag syntax: ---quiet\n", 2},
      {{"-=x"}, "bad flag syntax: -=x\n", 2},
      {{"--=x"}, "bad flag syntax: --=x\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto process = finish(c.args);
    EXPECT_EQ(process->status(), c.status);
    EXPECT_EQ(process->out(), "");
    EXPECT_EQ(process->err(), c.err + kUsage);
    // A wrong command line must end the run before the settings folder or a key is created.
    EXPECT_TRUE(homeIsEmpty());
  }
}

TEST_F(CommandLine, EndsWithOneLogLineOnABadDomainOrTarget) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the site handler's own message, which names the target
  };
  const std::string noFolder = (site.path() / "missing").string();
  // A lone "-" is a positional argument, and after "--" even "-quiet" is taken as the domain. The
  // escaped rows cover a quote, a newline, an invisible character (U+200B), a byte that isn't
  // UTF-8 (0xff) and a private-use character (U+F0001). The literal is split after \xff because a
  // hex escape would otherwise take in the "a" of "ample" as a further digit.
  const Case cases[] = {
      {{"example.tld..", "8080"}, "\"example.tld..\" isn't a domain like " + kExample},
      {{"sub.example.tld", "8080"}, "\"sub.example.tld\" isn't a domain like " + kExample},
      {{"-", "8080"}, "\"-\" isn't a domain like " + kExample},
      {{"--", "-quiet", "8080"}, "\"-quiet\" isn't a domain like " + kExample},
      {{"b\"ad\n.tld", "8080"}, "\"b\\\"ad\\n.tld\" isn't a domain like " + kExample},
      {{"ex\u200bample.tld", "8080"}, "\"ex\\u200bample.tld\" isn't a domain like " + kExample},
      {{"ex\xff" "ample\U000F0001.tld", "8080"}, "\"ex\\xffample\\U000f0001.tld\" isn't a domain like " + kExample},
      // A bad domain is reported alone, even with a bad target.
      {{"bad_domain", noFolder}, "\"bad_domain\" isn't a domain like " + kExample},
      {{"example.tld", noFolder}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto process = finish(c.args);
    // 1 stands for a failure after the command line was read; wrong use of the flags gives 2.
    EXPECT_EQ(process->status(), 1);
    EXPECT_EQ(process->out(), "");
    if (c.message.empty()) {
      const auto line = withoutTimePrefix(process->err());
      // The wording belongs to the site handler, so just the path and the single line are checked.
      EXPECT_NE(line.find(noFolder), std::string::npos) << line;
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    } else {
      EXPECT_EQ(withoutTimePrefix(process->err()), c.message + "\n");
    }
    // Domain and target are both checked before anything is written.
    EXPECT_TRUE(homeIsEmpty());
  }
}

TEST_F(CommandLine, EndsWithThePlatformsMessageWhenTheSettingsOrTheKeyFail) {
  // A regular file where the path needs a folder, so creating the settings folder under it must
  // fail.
  const auto blocker = home.write("file", "x");
  {
    auto env = environment();
    env["XDG_CONFIG_HOME"] = (blocker / "config").string();
    test::AppProcess process(test::programPath(), {"example.tld", site.path().string()}, env);
    ASSERT_TRUE(process.waitForExit(20s));
    EXPECT_EQ(process.status(), 1);
    // The message names the file in the way, not the deeper folder that was asked for.
    EXPECT_EQ(withoutTimePrefix(process.err()), "mkdir " + blocker.string() + ": not a directory\n");
  }
  {
    // An empty environment leaves no variable from which to find the settings folder.
    test::AppProcess process(test::programPath(), {"example.tld", site.path().string()}, {});
    ASSERT_TRUE(process.waitForExit(20s));
    EXPECT_EQ(process.status(), 1);
    EXPECT_EQ(withoutTimePrefix(process.err()), "neither $XDG_CONFIG_HOME nor $HOME are defined\n");
  }
  {
    const auto notAKey = home.write("not-a-key", "hello\n");
    auto process = finish({"-key", notAKey.string(), "example.tld", site.path().string()});
    EXPECT_EQ(process->status(), 1);
    EXPECT_EQ(withoutTimePrefix(process->err()), notAKey.string() + " isn't a Quillmere Tunnel key\n");
    // The banner shows the key, so nothing may be printed before the key has loaded.
    EXPECT_EQ(process->out(), "");
  }
  {
    // The key's folder is missing: the write fails, but the settings folder was created before.
    const auto keyPath = home.path() / "missing" / "k.key";
    auto process = finish({"-key", keyPath.string(), "example.tld", site.path().string()});
    EXPECT_EQ(process->status(), 1);
    EXPECT_EQ(withoutTimePrefix(process->err()), "open " + keyPath.string() + ": no such file or directory\n");
    EXPECT_TRUE(fs::is_directory(settingsFolder()));
  }
}

TEST_F(CommandLine, PublishesUnderTheNormalisedDomainWithOneKeyPerDomain) {
  // One run covers three things: a number in hexadecimal is accepted, capitals in the domain
  // become small letters, and its final dot is dropped. That is why the key file below is named
  // example.tld.key.
  const auto key = runUntilPolling({"-quiet", "-connections", "0x3", "Example.TLD.", site.path().string()});
  const auto keyFile = settingsFolder() / "example.tld.key";
  ASSERT_TRUE(fs::exists(keyFile));
  // Masking with perms::all keeps the nine read, write and execute bits and ignores special ones.
  // The key file must be 0600 and its folder 0700.
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(settingsFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto stored = loadKey(keyFile);
  ASSERT_TRUE(stored.has_value());
  // The key shown to the user must be the one on disk, or the next start would show another.
  EXPECT_EQ(keyText(*stored), key);

  // The same domain again prints the same key; SIGTERM ends the run like Ctrl+C.
  EXPECT_EQ(runUntilPolling({"example.tld", site.path().string()}, SIGTERM), key);
  // A new domain gets a key of its own.
  EXPECT_NE(runUntilPolling({"other.tld", site.path().string()}), key);
  EXPECT_TRUE(fs::exists(settingsFolder() / "other.tld.key"));
}

TEST_F(CommandLine, PrintsTheBannerThenTellsThatTheListIsUnreachable) {
  // 0 lies outside the 1 to 4 that the usage names, yet the run must go on to the banner and the
  // polling.
  auto process = start({"-connections=0", "Example.TLD.", site.path().string()});
  ASSERT_TRUE(process->waitForOutput(kPollingLineEnd, 20s)) << process->out() << process->err();
  process->sendSignal(SIGINT);
  ASSERT_TRUE(process->waitForExit(10s));
  EXPECT_EQ(process->status(), 0);
  auto stored = loadKey(settingsFolder() / "example.tld.key");
  ASSERT_TRUE(stored.has_value());
  const auto banner = bannerFor("example.tld", "the folder " + site.path().string(), keyText(*stored));
  // Comparing the cut-out start, rather than asking starts_with, makes a failure print both texts.
  ASSERT_EQ(process->out().substr(0, banner.size()), banner);
  // What follows the banner must be the status line alone.
  const auto status = process->out().substr(banner.size());
  EXPECT_TRUE(status.starts_with("Can't read the list of domains (")) << status;
  EXPECT_TRUE(status.ends_with(kPollingLineEnd)) << status;
  EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 1) << status;
}

TEST_F(CommandLine, RaisesItsDescriptorLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The program is to raise its soft limit from 64 to the hard one, which shows nothing if the
  // hard one is no higher.
  if (own.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // Started with a soft limit of 64 under the same hard limit as this test's.
  test::AppProcess process("/usr/bin/prlimit", {"--nofile=64:", test::programPath(), "example.tld", site.path().string()},
                           environment());
  // The limits are read after this line appears, when the program has finished starting up.
  ASSERT_TRUE(process.waitForOutput(kPollingLineEnd, 20s)) << process.out() << process.err();
  // prlimit replaces itself with the program it starts, so this pid is the program's. "64:" set
  // the soft limit alone, so the hard one must still equal this test's.
  const auto [soft, hard] = test::descriptorLimits(process.pid());
  EXPECT_EQ(hard, own.rlim_max);
  EXPECT_EQ(soft, hard);
  process.sendSignal(SIGINT);
  EXPECT_TRUE(process.waitForExit(10s));
  EXPECT_EQ(process.status(), 0) << process.err();
}

TEST_F(CommandLine, WritesANewKeyWhereTheKeyFlagSays) {
  const auto keyPath = home.path() / "keys" / "mine.key";
  // The folder has to exist beforehand: a key path in a missing folder ends the run with an error.
  fs::create_directories(keyPath.parent_path());
  const auto key = runUntilPolling({"-key", keyPath.string(), "example.tld", site.path().string()});
  auto stored = loadKey(keyPath);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(keyText(*stored), key);
  EXPECT_TRUE(fs::is_directory(settingsFolder()));
  // With -key given, no second key may appear under the default name; the settings folder itself
  // is still created.
  EXPECT_FALSE(fs::exists(settingsFolder() / "example.tld.key"));
}

// Both programs start before either is waited for, so both may find no key file and try to create
// one. Whichever comes first, the two banners and the file must agree.
TEST_F(CommandLine, TwoStartsRacingForANewDomainShowTheSameKey) {
  auto first = start({"race.tld", site.path().string()});
  auto second = start({"race.tld", site.path().string()});
  std::string keys[2];
  test::AppProcess* processes[2] = {first.get(), second.get()};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(processes[i]->waitForOutput(kPollingLineEnd, 20s)) << processes[i]->err();
    processes[i]->sendSignal(SIGINT);
    ASSERT_TRUE(processes[i]->waitForExit(10s));
    EXPECT_EQ(processes[i]->status(), 0);
    // The first blank line of the banner is followed by "This", so the first match with two spaces
    // is the one before the key. Skipping its 4 characters leads to the key's 44.
    const auto at = processes[i]->out().find("\n\n  ");
    keys[i] = processes[i]->out().substr(at + 4, 44);
  }
  EXPECT_EQ(keys[0], keys[1]);
  auto stored = loadKey(settingsFolder() / "race.tld.key");
  ASSERT_TRUE(stored.has_value());
  // Equal banners aren't enough: the shared key must also be the one stored for later starts.
  EXPECT_EQ(keyText(*stored), keys[0]);
}

}  // namespace
}  // namespace quill::app
