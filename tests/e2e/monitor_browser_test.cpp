// The monitor's page in a real browser: Debian's chromium, headless, loads it from the running program, and
// the test reads what the page's own script drew.
#include "monitor.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace quill::e2e {
namespace {

namespace fs = std::filesystem;
using MonitorPage = EndToEnd;

// Chromium as a test may run it: nothing of its own on the network, a profile of its own, and no sandbox only
// where it refuses to start with one (as root).
std::vector<std::string> chromium(const fs::path& profile) {
  std::vector<std::string> command{test::programOnPath("chromium"),
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string()};
  if (::geteuid() == 0) command.push_back("--no-sandbox");
  return command;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(MonitorPage, ChromiumShowsTheLiveStateTheVisitsAndTheChart) {
  const std::string browser = test::programOnPath("chromium");
  ASSERT_TRUE(fs::exists(browser)) << "chromium is missing (scripts/setup installs it)";

  TunnelRun run(standin, kDomain);
  run.setEnvironment("QIL_TUNNEL_INSPECT", "0");
  ASSERT_TRUE(startLive(run, 2));
  const int port = awaitMonitor(run);
  ASSERT_NE(port, 0);
  EXPECT_EQ(curlVisit("/", true).status, 200);
  EXPECT_EQ(curlVisit("/style.css", false).status, 200);
  EXPECT_EQ(curlVisit("/missing.html?from=<b>visitor</b>", true).status, 404);
  ASSERT_TRUE(statusWhen(run, port, [](const boost::json::value& s) {
                return s.at("totals").at("requests").at("4xx").to_number<int>() == 1;
              }).is_object());

  test::TempFolder profile;
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto dump = chromium(profile.path());
  // Virtual time runs the page's first updates; the DOM is dumped after them.
  dump.insert(dump.end(), {"--virtual-time-budget=5000", "--dump-dom", page});
  const auto dumped = test::runClient(dump, 90s);
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  const std::string& dom = dumped.out;

  // The state: live, with every slot live at both gateways.
  EXPECT_NE(dom.find("data-phase=\"serving\""), std::string::npos) << dom;
  EXPECT_NE(dom.find(">Live since "), std::string::npos) << dom;
  EXPECT_NE(dom.find(">4 live connections<"), std::string::npos) << dom;
  EXPECT_EQ(count(dom, "class=\"slot live\""), 4u) << dom;
  for (const auto& gateway : standin.gateways()) EXPECT_NE(dom.find("<td>" + gateway + "</td>"), std::string::npos) << gateway;

  // The visits, newest first; the visitor's markup stays text.
  const auto missing = dom.find("/missing.html?from=&lt;b&gt;visitor&lt;/b&gt;");
  const auto style = dom.find(">/style.css<");
  EXPECT_NE(missing, std::string::npos) << dom;
  EXPECT_NE(style, std::string::npos) << dom;
  EXPECT_LT(missing, style);
  EXPECT_EQ(dom.find("<b>visitor</b>"), std::string::npos);
  EXPECT_EQ(count(dom, "class=\"visit s"), 3u) << dom;

  // The chart: the page drew both lines itself, one point per second.
  EXPECT_EQ(count(dom, "<polyline"), 2u) << dom;
  EXPECT_NE(dom.find("class=\"line requests\""), std::string::npos);
  EXPECT_EQ(dom.find("The program isn't answering."), std::string::npos);

  // And what a user sees of it, for the README.
  test::TempFolder shots;
  const fs::path shot = shots.path() / "monitor.png";
  auto screenshot = chromium(profile.path());
  screenshot.insert(screenshot.end(), {"--virtual-time-budget=5000", "--hide-scrollbars", "--window-size=1200,800",
                                       "--screenshot=" + shot.string(), page});
  const auto taken = test::runClient(screenshot, 90s);
  ASSERT_EQ(taken.status, 0) << taken.err;
  std::ifstream file(shot, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The IHDR's width and height, big-endian.
  const auto word = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(word(16), 1200);
  EXPECT_EQ(word(20), 800);
  // QUILL_SCREENSHOT names where to keep it (docs/monitor.png when the README's picture is made again).
  if (const char* keep = std::getenv("QUILL_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

  ASSERT_TRUE(run.interrupt(10s).has_value());
  EXPECT_EQ(run.process().status(), 0);
}

}  // namespace
}  // namespace quill::e2e
