#include "site/target.hpp"
#include "site/url_text.hpp"

#include "support/temp_folder.hpp"

#include <boost/url/parse.hpp>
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
  EXPECT_EQ(site->description, "the folder " + base + "/site");
  EXPECT_NE(site->handler, nullptr);

  const auto numbered = target(io.get_executor(), base + "/8080");
  ASSERT_TRUE(numbered.has_value());
  EXPECT_EQ(numbered->description, "the folder " + base + "/8080");

  for (const auto& missing : {base + "/missing", base + "/file.txt"}) {
    SCOPED_TRACE(missing);
    const auto failed = target(io.get_executor(), missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "\"" + missing + "\"" + kFolderMessage);
  }
}

TEST(UrlText, RedactsOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:8080/a?b#c", "http://localhost:8080/a?b#c"},
      {"https://me:p%40ss@host/", "https://me:xxxxx@host/"},
      {"http://:secret@host", "http://:xxxxx@host"},
      {"http://me@host", "http://me@host"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    auto url = boost::urls::parse_uri(text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(redactedText(*url), shown);
  }
}

}  // namespace
}  // namespace quill::site
