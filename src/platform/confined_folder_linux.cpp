#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <utility>

#include "platform/confined_folder.hpp"

namespace quill::platform {
namespace {

Error systemError(int code) {
  return Error::fromCode(boost::system::error_code(code, boost::system::system_category()));
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<ConfinedFolder> ConfinedFolder::open(const std::string& path) {
  // A NUL would silently cut the name short at the system call.
  if (holdsNul(path)) return systemError(EINVAL);
  int handle;
  do {
    handle = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) return systemError(errno);
  return ConfinedFolder(handle);
}

ConfinedFolder::ConfinedFolder(ConfinedFolder&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ConfinedFolder& ConfinedFolder::operator=(ConfinedFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ConfinedFolder::~ConfinedFolder() {
  if (handle_ >= 0) ::close(handle_);
}

Result<OpenFile> ConfinedFolder::openFile(std::string_view relative) const {
  if (holdsNul(relative)) return systemError(EINVAL);
  const std::string name(relative);
  open_how how{};
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer and stall every request.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The kernel resolves the whole path, symbolic links included, and fails with EXDEV on any step that
  // would leave the folder; this also holds against a rename racing the lookup.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long handle = ::syscall(SYS_openat2, handle_, name.c_str(), &how, sizeof how);
    if (handle >= 0) return OpenFile(static_cast<int>(handle));
    // EAGAIN: a concurrent rename made the kernel unsure the lookup stayed inside; it asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    return systemError(errno);
  }
}

}  // namespace quill::platform
