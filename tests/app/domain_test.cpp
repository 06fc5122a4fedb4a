#include "app/domain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quill::app {
namespace {

TEST(Domain, NormalisesAndMatchesOneLabelAndATopLevelLabel) {
  const std::string label63(63, 'a');
  struct Case {
    std::string argument;
    std::optional<std::string> normalized;
  };
  const Case cases[] = {
      {"example.tld", "example.tld"},
      {"Example.TLD.", "example.tld"},
      {"example.tld..", std::nullopt},  // only one trailing dot goes
      {"sub.example.tld", std::nullopt},
      {"example", std::nullopt},
      {"-example.tld", std::nullopt},
      {"example-.tld", std::nullopt},
      {"example.t", std::nullopt},
      {"example.t1", std::nullopt},
      {label63 + ".tld", label63 + ".tld"},
      {label63 + "a.tld", std::nullopt},
      {"123.tld", "123.tld"},
      {"a--b.tld", "a--b.tld"},
      {"a.abcdefghijklmnopqrstuvwx", "a.abcdefghijklmnopqrstuvwx"},
      {"a.abcdefghijklmnopqrstuvwxy", std::nullopt},
      {".tld", std::nullopt},
      {"example.tld\n", std::nullopt},  // the pattern ends at the end of the text, not at a line break
      {"exa mple.tld", std::nullopt},
      {"ex_ample.tld", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      // Two characters outside ASCII lower-case into it: KELVIN SIGN into "k", capital I with dot into "i".
      {"\xE2\x84\xAA"
       "ey.tld",
       "key.tld"},
      {"\xC4\xB0"
       "n.tld",
       "in.tld"},
      {"caf\xC3\xA9.tld", std::nullopt},
      {"caf\xC3\x89.tld", std::nullopt},  // É lower-cases to é, still outside the pattern
      {"bad\xC4.tld", std::nullopt},      // a broken UTF-8 sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(normalizedDomain(c.argument), c.normalized);
  }
}

}  // namespace
}  // namespace quill::app
