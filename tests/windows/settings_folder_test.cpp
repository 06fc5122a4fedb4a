// The settings folder as Windows users have it: below %AppData%.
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

// Sets or unsets AppData for one test and puts the old value back after it.
class AppDataVariable {
 public:
  explicit AppDataVariable(const std::optional<std::wstring>& value) {
    // Copied before set runs, because changing the environment can invalidate the pointer from
    // _wgetenv.
    if (const wchar_t* old = ::_wgetenv(L"AppData")) old_ = old;
    set(value);
  }
  // If the variable was not set before, old_ is empty and this removes it again.
  ~AppDataVariable() { set(old_); }

 private:
  static void set(const std::optional<std::wstring>& value) {
    // "AppData=" removes the variable.
    ::_wputenv((L"AppData=" + value.value_or(L"")).c_str());
  }
  std::optional<std::wstring> old_;
};

TEST(WindowsSettingsFolder, IsBelowAppDataWithMissingParentsCreated) {
  test::TempFolder roaming;
  // Neither folder level exists yet, and the accented letters would suffer if the path went
  // through a narrow code page.
  const fs::path appData = roaming.path() / L"Roaming \u00e9t\u00e9" / L"deeper";
  AppDataVariable variable(appData.wstring());

  const auto base = userConfigFolder();
  ASSERT_TRUE(base.has_value()) << base.error().message();
  EXPECT_EQ(*base, appData);

  const auto folder = prepareSettingsFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  // Compared as a path and not as text, below exactly the value the variable holds.
  EXPECT_EQ(*folder, appData / L"quillmere-tunnel");
  EXPECT_TRUE(fs::is_directory(*folder));
  // A second start finds it there.
  EXPECT_TRUE(prepareSettingsFolder().has_value());
}

TEST(WindowsSettingsFolder, FailsWithoutAppData) {
  // Unset and empty must fail alike; the C runtime treats setting an empty value as removal.
  for (const auto& value : {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
    AppDataVariable variable(value);
    const auto folder = prepareSettingsFolder();
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), "%AppData% is not defined");
  }
}

TEST(WindowsSettingsFolder, NamesAFileInTheWayInItsError) {
  test::TempFolder roaming;
  // The file occupies the very name the settings folder needs, so preparing it must fail instead
  // of taking any existing entry for the folder.
  roaming.write("quillmere-tunnel", "a file, not a folder");
  AppDataVariable variable(roaming.path().wstring());
  const auto folder = prepareSettingsFolder();
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message().starts_with("mkdir ")) << folder.error().message();
}

}  // namespace
}  // namespace quill::platform
