#include "site/proxy/target_url.hpp"
#include "site/target.hpp"

#include "base/quote.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quill::site {
namespace {

namespace fs = std::filesystem;

const std::string kAddressMessage = " isn't an address like http://localhost:8080";
const std::string kFolderMessage = " is neither a port, an address like http://localhost:8080, nor a folder";

TEST(Target, TellsThePortAndAddressFormsApart) {
  asio::io_context io;
  struct Case {
    std::string text;
    std::string description;  // empty: fails with `message`
    std::string message;
  };
  const Case cases[] = {
      {"8080", "http://127.0.0.1:8080", ""},
      {"0", "http://127.0.0.1:0", ""},
      {"99999", "http://127.0.0.1:99999", ""},
      {"http://localhost:8080", "http://localhost:8080", ""},
      {"https://example.com/app/?x=1", "https://example.com/app/?x=1", ""},
      {"http://[::1]:3000", "http://[::1]:3000", ""},
      {"http://user:secret@localhost:8080/", "http://user:xxxxx@localhost:8080/", ""},
      {"http://user:@localhost:8080", "http://user:xxxxx@localhost:8080", ""},
      {"http://user@localhost:8080", "http://user@localhost:8080", ""},
      // Read as leniently as Go reads it, and shown in the URL's normal text form.
      {"http://localhost:8080/a b", "http://localhost:8080/a%20b", ""},
      {"http://localhost:8080/a|b", "http://localhost:8080/a%7Cb", ""},
      {"http://localhost:8080/{x}", "http://localhost:8080/%7Bx%7D", ""},
      {"http://localhost:8080/%zz", "", "\"http://localhost:8080/%zz\"" + kAddressMessage},
      {"http://", "", "\"http://\"" + kAddressMessage},
      {"https://", "", "\"https://\"" + kAddressMessage},
      {"http:///path", "", "\"http:///path\"" + kAddressMessage},
      {"http://local host", "", "\"http://local host\"" + kAddressMessage},
      {"http://host:port", "", "\"http://host:port\"" + kAddressMessage},
      {"http://host:80x", "", "\"http://host:80x\"" + kAddressMessage},
      {"http://bad\"host\n", "", "\"http://bad\\\"host\\n\"" + kAddressMessage},
      // Not ports and not addresses, so tried as folders.
      {"123456", "", "\"123456\"" + kFolderMessage},
      {"8080\n", "", "\"8080\\n\"" + kFolderMessage},
      {"HTTP://localhost:8080", "", "\"HTTP://localhost:8080\"" + kFolderMessage},
      {"", "", "\"\"" + kFolderMessage},
      {"odd\tname\x01", "", "\"odd\\tname\\x01\"" + kFolderMessage},
      {"odd\u00a0name\u2028\ue000", "", "\"odd\\u00a0name\\u2028\\ue000\"" + kFolderMessage},
      {"http://a b\u200b", "", "\"http://a b\\u200b\"" + kAddressMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto site = target(io.get_executor(), c.text);
    if (c.description.empty()) {
      ASSERT_FALSE(site.has_value());
      EXPECT_EQ(site.error().message(), c.message);
    } else {
      ASSERT_TRUE(site.has_value()) << site.error().message();
      EXPECT_EQ(site->description, c.description);
      EXPECT_NE(site->handler, nullptr);
    }
  }
}

TEST(Target, OpensFoldersAndNamesThemByTheirAbsolutePath) {
  asio::io_context io;
  test::TempFolder place;
  place.write("site/index.html", "home");
  place.write("8080/index.html", "numbered");
  place.write("file.txt", "not a folder");
  const auto base = place.path().string();

  const auto site = target(io.get_executor(), base + "/./site/");
  ASSERT_TRUE(site.has_value()) << site.error().message();
  EXPECT_EQ(site->description, "the folder " + (place.path() / "site").string());
  EXPECT_NE(site->handler, nullptr);

  const auto numbered = target(io.get_executor(), base + "/8080");
  ASSERT_TRUE(numbered.has_value());
  EXPECT_EQ(numbered->description, "the folder " + (place.path() / "8080").string());

  for (const auto& missing : {base + "/missing", base + "/file.txt"}) {
    SCOPED_TRACE(missing);
    const auto failed = target(io.get_executor(), missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), quill::quoted(missing) + kFolderMessage);
  }
}

TEST(TargetUrl, RedactsOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:8080/a?b#c", "http://localhost:8080/a?b#c"},
      {"https://me:p%40ss@host/", "https://me:xxxxx@host/"},
      {"http://:secret@host", "http://:xxxxx@host"},
      {"http://me@host", "http://me@host"},
      {"http://me:p@ss@host/", "http://me:xxxxx@host/"},  // the last "@" ends the user part
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    auto url = parseTargetUrl(text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->redactedText(), shown);
  }
}

// Each address and its normal text form as Go's net/url gives them, or "error" where Go refuses it.
TEST(TargetUrl, ReadsAddressesAsGoDoesAndShowsTheirNormalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LocalHost:8080/", "http://LocalHost:8080/"},
      {"HTTP://h/", "http://h/"},
      {"http://h/a b/c d", "http://h/a%20b/c%20d"},
      {"http://h/a|b", "http://h/a%7Cb"},
      {"http://h/{x}", "http://h/%7Bx%7D"},
      {"http://h/a\"b<c>^`", "http://h/a%22b%3Cc%3E%5E%60"},
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      // Escapes as written are kept when they are a valid spelling of the path, and so are sub-delimiters.
      {"http://h/a%20b", "http://h/a%20b"},
      {"http://h/a%2fb%41", "http://h/a%2fb%41"},
      {"http://h/a(b)[c]!*'", "http://h/a(b)[c]!*'"},
      {"http://h/a%41 b", "http://h/aA%20b"},
      // The query stays as written; the fragment is escaped like the path.
      {"http://h/p?q=a b|c", "http://h/p?q=a b|c"},
      {"http://h?", "http://h?"},
      {"http://h/?#", "http://h/?"},
      {"http://h/#a b", "http://h/#a%20b"},
      {"http://h/#a%2Fb", "http://h/#a%2Fb"},
      {"http://h/#x?y/z", "http://h/#x?y/z"},
      {"http://[::1]:3000/", "http://[::1]:3000/"},
      {"http://[fe80::1%25en0]:80/", "http://[fe80::1%25en0]:80/"},
      {"http://h\xC3\xA9:80", "http://h%C3%A9:80"},
      {"http://:8080", "http://:8080"},
      {"http://h:/", "http://h:/"},
      {"http://u%20ser:p%3Ass@h", "http://u%20ser:p%3Ass@h"},
      // Refused as Go refuses them.
      {"http://h/%zz", "error"},
      {"http://h/%4", "error"},
      {"http://h/#%zz", "error"},
      {"http://h/a\tb", "error"},
      {"http://h/\x7f", "error"},
      {"http://a b", "error"},
      {"http://a|b", "error"},
      {"http://h%41", "error"},
      {"http://h:80x", "error"},
      {"http://h:port", "error"},
      {"http://[::1", "error"},
      {"http://[::1]x", "error"},
      {"http://u ser@h", "error"},
      {"http://u%zz@h", "error"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    const auto url = parseTargetUrl(text);
    EXPECT_EQ(url ? url->text() : std::string("error"), shown);
  }
}

}  // namespace
}  // namespace quill::site
