/*
 * Implements OpenFile on a Windows handle that one object owns at a time, with null standing for
 * none. A move leaves null behind, so the handle is closed only once. Reads name their own offset
 * and repeat until the span is full or the file ends.
 */
#include <windows.h>

#include <utility>

#include "platform/file_time.hpp"
#include "platform/open_file.hpp"
#include "platform/windows_text.hpp"

namespace quill::platform {
namespace {

// FILETIME counts 100 ns steps since 1601; the system clock counts from 1970.
std::chrono::system_clock::time_point fromFileTime(FILETIME time) {
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  // A date before 1970 wraps in the unsigned subtraction below, and the signed cast turns it into
  // the right negative count.
  constexpr std::uint64_t kTicksTo1970 = 116444736000000000ULL;
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  // Ticks of 100 ns since 1601; Windows keeps them below 2^63.
  const std::int64_t since1970 = static_cast<std::int64_t>(ticks - kTicksTo1970);
  // Both parts take the sign of the count: -15'000'000 ticks become -1 second and -500'000'000
  // nanoseconds, which fileTime adds up.
  return fileTime(since1970 / kTicksPerSecond, since1970 % kTicksPerSecond * 100);
}

}  // namespace

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

void OpenFile::close() noexcept {
  // CreateFileW reports failure as INVALID_HANDLE_VALUE rather than null, so neither value is
  // closed.
  if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  handle_ = nullptr;
}

Result<FileInfo> OpenFile::info() const {
  BY_HANDLE_FILE_INFORMATION status{};
  if (!::GetFileInformationByHandle(handle_, &status)) return windowsError(::GetLastError());
  FileInfo info;
  info.isFolder = (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Files reached through a folder are plain files: devices and pipes have no place in a folder here.
  info.isRegular = !info.isFolder && (status.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info.size = (std::uint64_t{status.nFileSizeHigh} << 32) | status.nFileSizeLow;
  info.modified = fromFileTime(status.ftLastWriteTime);
  return info;
}

Result<std::size_t> OpenFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const std::uint64_t at = offset + done;
    OVERLAPPED position{};
    // The 64-bit offset travels in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    position.Offset = static_cast<DWORD>(at & 0xffffffffu);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t wanted = into.size() - done;
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB and the loop fetches the
    // rest.
    if (!::ReadFile(handle_, into.data() + done, wanted > 1u << 30 ? 1u << 30 : static_cast<DWORD>(wanted), &got,
                    &position)) {
      const DWORD reason = ::GetLastError();
      // A read positioned at or past the end can fail with this code; it ends the loop and keeps
      // the bytes already read.
      if (reason == ERROR_HANDLE_EOF) break;
      return windowsError(reason);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace quill::platform
