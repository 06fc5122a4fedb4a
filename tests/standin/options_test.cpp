#include "standin/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::standin {
namespace {

using Outcome = CommandLine::Outcome;

struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string failure;  // a part of the message, when failed
};

const Case kCases[] = {
    {{}, Outcome::run, ""},
    {{"--gateways", "8", "--tunnel-port=9443", "--quiet"}, Outcome::run, ""},
    {{"--help"}, Outcome::help, ""},
    {{"--gateways", "0"}, Outcome::failed, "1 to 8"},
    {{"--gateways", "9"}, Outcome::failed, "1 to 8"},
    {{"--list-port", "65536"}, Outcome::failed, "0 to 65535"},
    {{"--pipe-port", "-1"}, Outcome::failed, "0 to 65535"},
    {{"--pipe-hold-ms", "0"}, Outcome::failed, "positive"},
    {{"--list-certificate", "c.pem", "--list-private-key", "k.pem", "--tls-list-port", "9443"}, Outcome::run, ""},
    {{"--list-certificate", "c.pem"}, Outcome::failed, "go together"},
    {{"--list-private-key", "k.pem"}, Outcome::failed, "go together"},
    {{"--tls-list-port", "65536"}, Outcome::failed, "0 to 65535"},
    {{"--no-such-flag"}, Outcome::failed, "no-such-flag"},
    {{"extra"}, Outcome::failed, "unexpected argument: extra"},
};

TEST(StandinOptions, CommandLines) {
  for (const auto& c : kCases) {
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    const auto line = parseCommandLine(c.args);
    EXPECT_EQ(line.outcome, c.outcome);
    // An empty `failure` is found in whatever the message is, so this check has an effect in the
    // failing rows alone.
    EXPECT_NE(line.failure.find(c.failure), std::string::npos) << line.failure;
    // The usage text must be filled in whatever the outcome, even for a line that runs.
    EXPECT_NE(line.usage.find("-pipe-hold-ms"), std::string::npos);
  }
}

TEST(StandinOptions, ValuesAndDefaults) {
  const auto defaults = parseCommandLine(std::vector<std::string>{});
  EXPECT_EQ(defaults.options.gateways, 2);
  EXPECT_EQ(defaults.options.tunnelPort, 0);
  EXPECT_EQ(defaults.options.pipeHold, std::chrono::milliseconds(5000));
  EXPECT_TRUE(defaults.options.listKeyFile.empty());
  EXPECT_FALSE(defaults.options.quiet);

  // The numbers differ from one another and from the defaults, so a value stored in the wrong
  // option shows up below.
  const std::vector<std::string> args = {"--gateways", "3",       "--tunnel-port", "9443",
                                         "--list-port=9000",      "--visitor-port", "9001",
                                         "--pipe-port", "9002",   "--pipe-hold-ms", "40",
                                         "--list-key-file", "k",  "--quiet"};
  const auto line = parseCommandLine(args);
  ASSERT_EQ(line.outcome, Outcome::run) << line.failure;
  EXPECT_EQ(line.options.gateways, 3);
  EXPECT_EQ(line.options.tunnelPort, 9443);
  EXPECT_EQ(line.options.listPort, 9000);
  EXPECT_EQ(line.options.visitorPort, 9001);
  EXPECT_EQ(line.options.pipePort, 9002);
  EXPECT_EQ(line.options.pipeHold, std::chrono::milliseconds(40));
  EXPECT_EQ(line.options.listKeyFile, "k");
  EXPECT_TRUE(line.options.quiet);
}

}  // namespace
}  // namespace quill::standin
