#include "platform/whole_file.hpp"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text_path.hpp"
#include "platform/windows_text.hpp"

namespace quill::platform {
namespace {

// Closes a handle on every path.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  bool close() {
    if (!valid()) return true;
    const BOOL closed = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed != 0;
  }

 private:
  HANDLE handle_;
};

bool writeAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Security attributes that let only the current user in, and nobody through the folder's inherited access list:
// what 0600 is elsewhere. A key kept in a folder that others may read stays the user's own.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> user(size);
    wchar_t* sid = nullptr;
    if (size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      // P: protected from inheritance; one entry: full access for the user.
      const std::wstring text = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
      ::LocalFree(sid);
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
    }
    ::CloseHandle(token);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // Null when the system would not say who the user is: no file is made then.
  SECURITY_ATTRIBUTES* get() noexcept { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// A name in the same folder that no other writer picks: the process and a counter make it unique here, and
// CREATE_NEW refuses the rare clash with a leftover.
std::filesystem::path temporaryBeside(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
  return folder / (L"." + path.filename().wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                   std::to_wstring(counter++) + L".tmp");
}

// Writes `content` to a new temporary file beside `path`, flushed to the disk; its name, or the error naming
// `path` as the user knows it.
Result<std::filesystem::path> writeTemporary(const std::filesystem::path& path, std::string_view content) {
  OwnerOnly ownerOnly;
  if (ownerOnly.get() == nullptr) return windowsPathError("open", path, ::GetLastError());
  for (int attempt = 0;; ++attempt) {
    auto temporary = temporaryBeside(path);
    Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, ownerOnly.get(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD reason = ::GetLastError();
      if (reason == ERROR_FILE_EXISTS && attempt < 16) continue;
      return windowsPathError("open", path, reason);
    }
    if (!writeAll(file.get(), content) || !::FlushFileBuffers(file.get()) || !file.close()) {
      const DWORD reason = ::GetLastError();
      file.close();
      ::DeleteFileW(temporary.c_str());
      return windowsPathError("write", path, reason);
    }
    return Result<std::filesystem::path>(boost::system::in_place_value, std::move(temporary));
  }
}

// Moves `from` over `to` as one step. The POSIX-style rename of Windows 10 replaces the file even while another
// program has it open (a reader, a virus scanner); where the file system lacks it, the classic replace is used.
bool moveOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  Handle source(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  const std::wstring target = std::filesystem::absolute(to).wstring();
  if (source.valid()) {
    // FILE_RENAME_INFO as Windows 10 reads it for FileRenameInfoEx: flags in place of ReplaceIfExists.
    struct RenameInfo {
      DWORD flags;
      HANDLE root;
      DWORD nameLength;
      WCHAR name[1];
    };
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    std::vector<std::uint8_t> buffer(sizeof(RenameInfo) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<RenameInfo*>(buffer.data());
    rename->flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    rename->root = nullptr;
    rename->nameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->name, target.data(), target.size() * sizeof(wchar_t));
    if (::SetFileInformationByHandle(source.get(), kFileRenameInfoEx, rename, static_cast<DWORD>(buffer.size()))) {
      return true;
    }
    source.close();
  }
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& path, std::size_t limit) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD reason = ::GetLastError();
    if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    // Windows opens no folder as a file and says "access denied", which sends the user after the wrong fault.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (reason == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Error("read " + pathText(path) + ": is a directory");
    }
    return windowsPathError("open", path, reason);
  }
  std::string content(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const std::size_t wanted = limit - filled;
    DWORD got = 0;
    if (!::ReadFile(file.get(), content.data() + filled, wanted > 1u << 30 ? 1u << 30 : static_cast<DWORD>(wanted),
                    &got, nullptr)) {
      return windowsPathError("read", path, ::GetLastError());
    }
    if (got == 0) break;
    filled += got;
  }
  content.resize(filled);
  return std::optional<std::string>(std::move(content));
}

Result<bool> createFileExclusively(const std::filesystem::path& path, std::string_view content) {
  auto temporary = writeTemporary(path, content);
  if (!temporary) return temporary.error();
  // Without MOVEFILE_REPLACE_EXISTING the move fails rather than replace a name that exists: two starts racing
  // for one key both end with the winner's, and readers never see a partly written key.
  if (!::MoveFileExW(temporary->c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD reason = ::GetLastError();
    ::DeleteFileW(temporary->c_str());
    if (reason == ERROR_ALREADY_EXISTS || reason == ERROR_FILE_EXISTS) return false;
    return windowsPathError("open", path, reason);
  }
  return true;
}

Result<void> replaceFileAtomically(const std::filesystem::path& path, std::string_view content) {
  auto temporary = writeTemporary(path, content);
  if (!temporary) return temporary.error();
  if (!moveOver(*temporary, path)) {
    const DWORD reason = ::GetLastError();
    ::DeleteFileW(temporary->c_str());
    return windowsPathError("write", path, reason);
  }
  return {};
}

}  // namespace quill::platform
