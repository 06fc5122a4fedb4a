#include "platform/settings_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_folder.hpp"

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

// Sets or unsets the two variables for one test and puts the old values back after it.
class ConfigEnvironment {
 public:
  ConfigEnvironment(std::optional<std::string> xdg, std::optional<std::string> home)
      : oldXdg_(get("XDG_CONFIG_HOME")), oldHome_(get("HOME")) {
    set("XDG_CONFIG_HOME", xdg);
    set("HOME", home);
  }
  ~ConfigEnvironment() {
    set("XDG_CONFIG_HOME", oldXdg_);
    set("HOME", oldHome_);
  }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> oldXdg_;
  std::optional<std::string> oldHome_;
};

TEST(SettingsFolder, FollowsXdgConfigHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string folder;  // empty when there is none
  };
  const Case cases[] = {
      {"/x/config", "/h", "/x/config"},
      {"", "/h", "/h/.config"},
      {std::nullopt, "/h", "/h/.config"},
      {"relative/config", "/h", "/h/.config"},  // a relative XDG_CONFIG_HOME is invalid and ignored
      {"/x/config", std::nullopt, "/x/config"},
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
      {"relative", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    ConfigEnvironment environment(c.xdg, c.home);
    auto folder = userConfigFolder();
    if (c.folder.empty()) {
      ASSERT_FALSE(folder.has_value());
      EXPECT_EQ(folder.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    } else {
      ASSERT_TRUE(folder.has_value());
      EXPECT_EQ(folder->string(), c.folder);
    }
  }
}

TEST(SettingsFolder, IsCreatedWithItsParentsForTheOwnerOnly) {
  test::TempFolder temp;
  ConfigEnvironment environment(std::nullopt, (temp.path() / "home").string());
  auto folder = prepareSettingsFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(*folder, temp.path() / "home" / ".config" / "quillmere-tunnel");
  for (const auto& made : {temp.path() / "home", temp.path() / "home" / ".config", *folder}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // Again: the folder exists and is left as it is.
  fs::permissions(*folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(prepareSettingsFolder().has_value());
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(SettingsFolder, ReportsThePathThatCannotBeCreated) {
  test::TempFolder temp;
  const auto file = temp.write("file", "x");
  ConfigEnvironment environment((file / "config").string(), "/h");
  auto folder = prepareSettingsFolder();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "mkdir " + file.string() + ": not a directory");
}

}  // namespace
}  // namespace quill::platform
