#include <windows.h>
#include <winternl.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "platform/confined_folder.hpp"
#include "platform/windows_text.hpp"

namespace quill::platform {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// CON, NUL, COM1, ... name devices in every folder, with any extension ("nul.txt"), in any case.
bool isDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kDevices = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto device : kDevices) {
    if (equalsIgnoringCase(base, device)) return true;
  }
  if (base.size() < 4) return false;
  const auto prefix = base.substr(0, 3);
  if (!equalsIgnoringCase(prefix, "com") && !equalsIgnoringCase(prefix, "lpt")) return false;
  const auto number = base.substr(3);
  // The digits 1 to 9, and the superscripts one, two and three, which the system takes as digits here.
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// A name that means exactly one file in the folder. Refused: the dot names, a ":" (a drive, or another stream
// of a file), the characters no Windows name may hold, device names, and names ending in a dot or a space,
// which the system's other interfaces would trim into another name.
bool isPlainName(std::string_view name) {
  if (name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isDeviceName(name);
}

// The path the system resolved an open handle to, links followed: "\\?\C:\site\a.html".
std::optional<std::wstring> finalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
}

bool sameTextIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether the file at `file` lies below the folder at `folder` without passing a hidden name. The names are
// the resolved long names, so a short alias ("GIT~1" for ".git") cannot reach a hidden folder either.
bool liesInside(std::wstring_view folder, std::wstring_view file) {
  while (!folder.empty() && folder.back() == L'\\') folder.remove_suffix(1);
  if (file.size() <= folder.size() + 1 || file[folder.size()] != L'\\') return false;
  if (!sameTextIgnoringCase(file.substr(0, folder.size()), folder)) return false;
  bool segmentStart = true;
  for (wchar_t c : file.substr(folder.size() + 1)) {
    if (segmentStart && c == L'.') return false;
    segmentStart = c == L'\\';
  }
  return true;
}

}  // namespace

Result<ConfinedFolder> ConfinedFolder::open(const std::string& path) {
  const auto wide = wideFromUtf8(path);
  if (!wide || wide->empty()) return windowsError(ERROR_INVALID_NAME);
  // Backup semantics: the only way CreateFile opens a folder.
  HANDLE handle = ::CreateFileW(wide->c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return windowsError(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(handle);
    return windowsError(ERROR_DIRECTORY);
  }
  return ConfinedFolder(handle);
}

ConfinedFolder::ConfinedFolder(ConfinedFolder&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

ConfinedFolder& ConfinedFolder::operator=(ConfinedFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

ConfinedFolder::~ConfinedFolder() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

Result<OpenFile> ConfinedFolder::openFile(std::string_view relative) const {
  // A leading separator makes the name absolute (or names another drive's root): never below the folder.
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return windowsError(ERROR_ACCESS_DENIED);
  std::string joined;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const auto name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (!isPlainName(name)) return windowsError(ERROR_INVALID_NAME);
    if (!joined.empty()) joined += '\\';
    joined += name;
  }
  auto wide = wideFromUtf8(joined);
  if (!wide || wide->empty() || wide->size() * sizeof(wchar_t) > 0xfffe) return windowsError(ERROR_INVALID_NAME);

  // Opened relative to the folder's own handle: a rename or a move of the folder itself cannot redirect it.
  UNICODE_STRING name{};
  name.Buffer = wide->data();
  name.Length = static_cast<USHORT>(wide->size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, handle_, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE file = nullptr;
  const NTSTATUS opened = ::NtCreateFile(&file, FILE_GENERIC_READ | SYNCHRONIZE, &attributes, &status, nullptr, 0,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                         FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (opened < 0) return windowsError(::RtlNtStatusToDosError(opened));
  OpenFile result(file);

  // Links (symbolic links, junctions) were followed by the system; what counts is where the open handle
  // ended up, which no later change in the folder can alter.
  const auto folderPath = finalPath(handle_);
  const auto filePath = finalPath(file);
  if (!folderPath || !filePath || !liesInside(*folderPath, *filePath)) return windowsError(ERROR_ACCESS_DENIED);
  return result;
}

}  // namespace quill::platform
