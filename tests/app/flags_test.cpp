#include "app/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.hpp"

namespace quill::app {
namespace {

struct Parsed {
  FlagParse parse;
  Options options;
};

Parsed parseLine(std::vector<std::string> args) {
  Parsed parsed;
  FlagSet flags;
  defineFlags(flags, parsed.options);
  parsed.parse = flags.parse(args);
  return parsed;
}

TEST(Flags, ReadsIntegersLikeGo) {
  struct Case {
    std::string text;
    std::int64_t value;
    std::string fault;  // empty when the text is a number
  };
  const Case cases[] = {
      {"3", 3, ""},
      {"-3", -3, ""},
      {"+7", 7, ""},
      {"0", 0, ""},
      {"0x3", 3, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"-0x10", -16, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"0_7", 7, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      // An overflow is seen before a bad character that follows it.
      {"99999999999999999999x", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"two", 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseLine({"-connections", c.text, "example.tld"});
    if (c.fault.empty()) {
      ASSERT_EQ(parsed.parse.outcome, FlagParse::Outcome::parsed) << parsed.parse.failure;
      EXPECT_EQ(parsed.options.connections, c.value);
    } else {
      EXPECT_EQ(parsed.parse.outcome, FlagParse::Outcome::failed);
      EXPECT_EQ(parsed.parse.failure, "invalid value \"" + c.text + "\" for flag -connections: " + c.fault);
    }
  }
}

TEST(Flags, ReadsBooleansLikeGo) {
  const char* truths[] = {"1", "t", "T", "TRUE", "true", "True"};
  const char* falsehoods[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* text : truths) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parseLine({std::string("-quiet=") + text}).options.quiet);
  }
  for (const char* text : falsehoods) {
    SCOPED_TRACE(text);
    const auto parsed = parseLine({"-quiet", std::string("--quiet=") + text});
    EXPECT_EQ(parsed.parse.outcome, FlagParse::Outcome::parsed);
    EXPECT_FALSE(parsed.options.quiet);
  }
  for (const char* text : {"", "yes", "tRUE", "2"}) {
    SCOPED_TRACE(text);
    const auto parsed = parseLine({std::string("-quiet=") + text});
    EXPECT_EQ(parsed.parse.failure, "invalid boolean value \"" + std::string(text) + "\" for -quiet: parse error");
  }
}

TEST(Flags, StopsAtTheFirstArgumentThatIsNotAFlag) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::string keyPath;
    bool quiet;
    std::int64_t connections;
  };
  const Case cases[] = {
      {{}, {}, "", false, 2},
      {{"-quiet", "d", "t"}, {"d", "t"}, "", true, 2},
      {{"--quiet", "d", "t"}, {"d", "t"}, "", true, 2},
      {{"-key", "k", "-connections=3", "d", "t"}, {"d", "t"}, "k", false, 3},
      {{"--key=a=b", "d"}, {"d"}, "a=b", false, 2},
      {{"-key", "-quiet", "d"}, {"d"}, "-quiet", false, 2},  // a value may start with a hyphen
      {{"-key="}, {}, "", false, 2},
      {{"d", "t", "-quiet"}, {"d", "t", "-quiet"}, "", false, 2},
      {{"-quiet", "false", "t"}, {"false", "t"}, "", true, 2},  // a boolean never takes the next argument
      {{"--", "-quiet", "t"}, {"-quiet", "t"}, "", false, 2},
      {{"-", "-quiet"}, {"-", "-quiet"}, "", false, 2},  // "-" alone is positional
      {{"-connections", "1", "-connections", "4"}, {}, "", false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = parseLine(c.args);
    ASSERT_EQ(parsed.parse.outcome, FlagParse::Outcome::parsed) << parsed.parse.failure;
    EXPECT_EQ(parsed.parse.args, c.rest);
    EXPECT_EQ(parsed.options.keyPath, c.keyPath);
    EXPECT_EQ(parsed.options.quiet, c.quiet);
    EXPECT_EQ(parsed.options.connections, c.connections);
  }
}

TEST(Flags, RejectsMalformedFlagsAndAnswersHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    std::string failure;
  };
  using enum FlagParse::Outcome;
  const Case cases[] = {
      {{"-h"}, help, ""},
      {{"--help", "-nope"}, help, ""},
      {{"-h=1"}, help, ""},
      {{"-nope", "d", "t"}, failed, "flag provided but not defined: -nope"},
      {{"--nope=1"}, failed, "flag provided but not defined: -nope"},
      {{"-Quiet"}, failed, "flag provided but not defined: -Quiet"},
      {{"-key"}, failed, "flag needs an argument: -key"},
      {{"-quiet", "--connections"}, failed, "flag needs an argument: -connections"},
      {{"---quiet"}, failed, "bad flag syntax: ---quiet"},
      {{"-=x"}, failed, "bad flag syntax: -=x"},
      {{"--=x"}, failed, "bad flag syntax: --=x"},
      {{"-connections", "x\"y"}, failed, "invalid value \"x\\\"y\" for flag -connections: parse error"},
      // What the console would not show, or would show as plain space, comes out as escapes.
      {{"-connections", "1\u200b"}, failed, "invalid value \"1\\u200b\" for flag -connections: parse error"},
      {{"-quiet=\u00a0"}, failed, "invalid boolean value \"\\u00a0\" for -quiet: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = parseLine(c.args);
    EXPECT_EQ(parsed.parse.outcome, c.outcome);
    EXPECT_EQ(parsed.parse.failure, c.failure);
  }
}

TEST(Flags, ListsDefaultsSortedByName) {
  Options options;
  FlagSet flags;
  defineFlags(flags, options);
  EXPECT_EQ(flags.defaults(),
            "  -connections int\n"
            "    \tconnections to keep open to each gateway of the Quillmere web (1 to 4) (default 2)\n"
            "  -key string\n"
            "    \tthe key file to use (default: one per domain in this computer's settings folder)\n"
            "  -quiet\n"
            "    \tdon't print each visit\n");

  // Go's layout for other kinds of flag: a one-letter boolean keeps its help on its line, a string default is
  // quoted, a true boolean default is shown.
  std::string name;
  bool verbose = false;
  bool color = false;
  FlagSet other;
  other.defineBool("v", &verbose, false, "verbose");
  other.defineBool("color", &color, true, "colour\nthe output");
  other.defineString("name", &name, "a b", "who");
  EXPECT_EQ(other.defaults(),
            "  -color\n    \tcolour\n    \tthe output (default true)\n"
            "  -name string\n    \twho (default \"a b\")\n"
            "  -v\tverbose\n");
  EXPECT_TRUE(color);
  EXPECT_EQ(name, "a b");
}

TEST(Flags, ClampsTheConnectionCountSilently) {
  const std::pair<std::int64_t, int> cases[] = {{INT64_MIN, 1}, {-3, 1}, {0, 1}, {1, 1},        {2, 2},
                                                {3, 3},         {4, 4},  {9, 4}, {INT64_MAX, 4}};
  for (const auto& [value, count] : cases) {
    SCOPED_TRACE(value);
    Options options;
    options.connections = value;
    EXPECT_EQ(options.connectionCount(), count);
  }
}

}  // namespace
}  // namespace quill::app
