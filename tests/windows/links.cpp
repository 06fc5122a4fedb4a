/*
 * Makes links to folders and files for tests, on Windows and under Wine, and removes them again.
 * Both make functions first ask wineUnixFileName: a null answer leads to the Windows calls, any
 * other to the host's own ln. MadeLinks records the links that were made, and its destructor takes
 * them away in reverse order. Failures travel as text, with the empty string for success.
 */
#include "links.hpp"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

namespace quill::test {
namespace {

// Call it right after the failing function, since later Windows calls can overwrite the error
// code.
std::string lastError(const char* what) { return std::string(what) + " failed: " + std::to_string(::GetLastError()); }

// The mount-point reparse data of a junction (REPARSE_DATA_BUFFER, which the SDK's user-mode headers leave out).
struct MountPointHeader {
  DWORD tag;
  // Counts the bytes after the first eight, which are the tag, this field and the reserved one.
  WORD dataLength;
  WORD reserved;
  // Offsets and lengths are in bytes, and offsets count from the end of this header, where the
  // path text begins.
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
};

// A junction is an empty folder that gets a reparse point, so the folder is made first and removed
// again if setting the point fails.
std::string makeJunction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return lastError("CreateDirectory");
  // Backup semantics are what lets CreateFile open a folder; the other flag opens the folder
  // itself instead of following a reparse point.
  HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError("CreateFile");
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print = std::filesystem::absolute(target).wstring();
  const WORD substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD printBytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  // For the target C:\t the substitute takes 16 bytes and the print name 8. With the 16-byte
  // header and two terminators the buffer is 44 bytes, dataLength is 36 and printOffset is 18. The
  // vector starts zeroed, which supplies the terminators.
  std::vector<char> buffer(sizeof(MountPointHeader) + substituteBytes + printBytes + 2 * sizeof(wchar_t));
  MountPointHeader header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.dataLength = static_cast<WORD>(buffer.size() - 8);
  header.substituteOffset = 0;
  header.substituteLength = substituteBytes;
  header.printOffset = static_cast<WORD>(substituteBytes + sizeof(wchar_t));
  header.printLength = printBytes;
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, substitute.data(), substituteBytes);
  std::memcpy(buffer.data() + sizeof header + header.printOffset, print.data(), printBytes);
  DWORD returned = 0;
  const BOOL set = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                     nullptr, 0, &returned, nullptr);
  // Taken before CloseHandle, which could change the last error.
  const std::string failure = set ? std::string() : lastError("FSCTL_SET_REPARSE_POINT");
  ::CloseHandle(handle);
  if (!set) ::RemoveDirectoryW(link.c_str());
  return failure;
}

// Wine keeps no reparse points of its own: a link there is a link of the system it runs on, which Wine follows as
// Windows follows a junction. Such a link is made with that system's own `ln`, which Wine can start.
using UnixFileName = char*(__cdecl*)(const wchar_t*);

// Null on real Windows, which is how callers choose between the two ways of making and removing
// links.
UnixFileName wineUnixFileName() {
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) return nullptr;
  return reinterpret_cast<UnixFileName>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
}

// Gives the host's path, or empty text if there is none. Wine allocates the name on the process
// heap, so it is copied and then freed there.
std::wstring unixPath(UnixFileName unixName, const std::filesystem::path& path) {
  char* name = unixName(std::filesystem::absolute(path).c_str());
  if (name == nullptr) return {};
  std::wstring wide = std::filesystem::path(name).wstring();
  ::HeapFree(::GetProcessHeap(), 0, name);
  return wide;
}

// Starts a program of Wine's host. Wine's handle of it does not wait for it: the caller looks for its effect.
std::string startOnHost(std::wstring command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets this function's own mutable copy.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return lastError("CreateProcess");
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

bool visible(const std::filesystem::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Polls up to 500 times with 10 ms between, about five seconds, because the end of ln or rm cannot
// be waited for.
bool waitUntil(bool wanted, const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (visible(path) == wanted) return true;
    ::Sleep(10);
  }
  return false;
}

std::string makeUnixLink(UnixFileName unixName, const std::filesystem::path& link, const std::filesystem::path& target) {
  const auto linkName = unixPath(unixName, link);
  const auto targetName = unixPath(unixName, target);
  if (linkName.empty() || targetName.empty()) return "no Unix name for the link or its target";
  // The quotes keep paths with spaces in one argument each.
  auto started = startOnHost(L"/bin/ln -s \"" + targetName + L"\" \"" + linkName + L"\"");
  if (!started.empty()) return started;
  return waitUntil(true, link) ? std::string() : "ln made no link";
}

void removeLink(const std::filesystem::path& link) {
  if (auto unixName = wineUnixFileName()) {
    const auto linkName = unixPath(unixName, link);
    // Without a recursive option, rm takes away the link itself and leaves its target alone.
    if (!linkName.empty() && startOnHost(L"/bin/rm -f \"" + linkName + L"\"").empty()) waitUntil(false, link);
    return;
  }
  // A junction is an empty folder to remove; a symbolic link to a file, a file.
  if (!::RemoveDirectoryW(link.c_str())) ::DeleteFileW(link.c_str());
}

}  // namespace

std::string makeFolderLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (auto unixName = wineUnixFileName()) return makeUnixLink(unixName, link, target);
  return makeJunction(link, target);
}

std::string makeFileLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (auto unixName = wineUnixFileName()) return makeUnixLink(unixName, link, target);
  // The flag lets accounts without administrator rights make the link when developer mode is on.
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) return {};
  return lastError("CreateSymbolicLink");
}

MadeLinks::~MadeLinks() {
  // Newest first, so a link made below an earlier one goes while its path still leads somewhere.
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) removeLink(*it);
}

std::string MadeLinks::folder(const std::filesystem::path& link, const std::filesystem::path& target) {
  auto made = makeFolderLink(link, target);
  // Only links made here are recorded: if the path was already taken, the destructor must not
  // delete what stood there.
  if (made.empty()) links_.push_back(link);
  return made;
}

std::string MadeLinks::file(const std::filesystem::path& link, const std::filesystem::path& target) {
  auto made = makeFileLink(link, target);
  if (made.empty()) links_.push_back(link);
  return made;
}

}  // namespace quill::test
