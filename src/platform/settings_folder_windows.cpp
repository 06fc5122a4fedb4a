#include "platform/settings_folder.hpp"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/windows_text.hpp"

namespace quill::platform {
namespace {

// A path converts to text and so to an Error too; name the value side explicitly.
Result<std::filesystem::path> folderResult(std::filesystem::path folder) {
  return Result<std::filesystem::path>(boost::system::in_place_value, std::move(folder));
}

bool isFolder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<std::filesystem::path> userConfigFolder() {
  // The roaming application-data folder, as the system names it for this user.
  const wchar_t* appData = ::_wgetenv(L"AppData");
  if (appData == nullptr || appData[0] == L'\0') return Error("%AppData% is not defined");
  return folderResult(std::filesystem::path(appData));
}

Result<void> createFolders(const std::filesystem::path& folder) {
  if (isFolder(folder)) return {};
  const auto parent = folder.parent_path();
  // A root ("C:\", "\\server\share\") has itself as parent; it exists or nothing can be made below it.
  if (!parent.empty() && parent != folder && parent != folder.root_path()) {
    if (auto made = createFolders(parent); !made) return made;
  }
  // The new folder inherits the access rules of its parent; below %AppData% they admit this user only.
  if (!::CreateDirectoryW(folder.c_str(), nullptr)) {
    const DWORD reason = ::GetLastError();
    // Someone else made it meanwhile.
    if (isFolder(folder)) return {};
    return windowsPathError("mkdir", folder, reason);
  }
  return {};
}

}  // namespace quill::platform
