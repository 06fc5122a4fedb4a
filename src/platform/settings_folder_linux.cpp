#include "platform/settings_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/path_error.hpp"

namespace quill::platform {
namespace {

// A path converts to text and so to an Error too; name the value side explicitly.
Result<std::filesystem::path> folderResult(std::filesystem::path folder) {
  return Result<std::filesystem::path>(boost::system::in_place_value, std::move(folder));
}

bool isFolder(const std::string& path, bool followLinks) {
  struct stat info {};
  const int status = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  return status == 0 && S_ISDIR(info.st_mode);
}

Result<void> createFoldersAt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    // The parent without its trailing separator; "/" itself stays "/".
    std::string parent = path.substr(0, start - 1);
    if (auto made = createFoldersAt(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int reason = errno;
    // Someone else made it meanwhile, or the path ends in "." or "..".
    if (isFolder(path, false)) return {};
    return pathError("mkdir", path, reason);
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> userConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return folderResult(xdg);
  // A relative $XDG_CONFIG_HOME is invalid by the XDG rules and is ignored like an unset one.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return folderResult(std::string(home) + "/.config");
}

Result<void> createFolders(const std::filesystem::path& folder) { return createFoldersAt(folder.string()); }

}  // namespace quill::platform
