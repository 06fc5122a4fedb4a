/*
 * Implements OpenFile on a POSIX descriptor that one object owns at a time, with -1 standing for
 * none. A move hands the descriptor over and leaves -1 behind, so it is closed only once. Queries
 * and reads work on the descriptor, not on a path, and failures carry errno back as an Error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <utility>

#include "platform/file_time.hpp"
#include "platform/open_file.hpp"

namespace quill::platform {
namespace {

Error systemError(int code) {
  return Error::fromCode(boost::system::error_code(code, boost::system::system_category()));
}

}  // namespace

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

void OpenFile::close() noexcept {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

Result<FileInfo> OpenFile::info() const {
  struct stat status {};
  if (::fstat(handle_, &status) != 0) return systemError(errno);
  FileInfo info;
  info.isFolder = S_ISDIR(status.st_mode);
  info.isRegular = S_ISREG(status.st_mode);
  info.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  info.modified = fileTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  return info;
}

Result<std::size_t> OpenFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    // After 100 of 300 bytes read from offset 50, the next call asks for 200 at 150.
    const ssize_t n = ::pread(handle_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      return systemError(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace quill::platform
