#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/confined_folder.hpp"
#include "platform/confined_walk_linux.hpp"

namespace quill::platform {
namespace {

Error systemError(int code) {
  return Error::fromCode(boost::system::error_code(code, boost::system::system_category()));
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Set once openat2 has answered ENOSYS: the answer does not change while the process runs.
std::atomic<bool> noOpenat2{false};

// Linux's own limit on the symbolic links followed in one lookup.
constexpr int kMaxLinks = 40;

// The folders the walk has entered, outermost first; the first is the confining folder, which it does not own.
class Trail {
 public:
  explicit Trail(int folder) { handles_.push_back(folder); }
  ~Trail() {
    for (std::size_t i = 1; i < handles_.size(); ++i) ::close(handles_[i]);
  }
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  int current() const noexcept { return handles_.back(); }
  void enter(int handle) { handles_.push_back(handle); }
  // False when already at the confining folder: ".." would leave it.
  bool leave() noexcept {
    if (handles_.size() == 1) return false;
    ::close(handles_.back());
    handles_.pop_back();
    return true;
  }

 private:
  std::vector<int> handles_;
};

int openRetrying(int folder, const char* name, int flags) {
  int handle;
  do {
    handle = ::openat(folder, name, flags);
  } while (handle < 0 && errno == EINTR);
  return handle;
}

}  // namespace

bool readLinkAt(int folder, const char* name, std::string& target) {
  target.resize(256);
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return true;
    }
    target.resize(target.size() * 2);
  }
}

Result<OpenFile> openBeneathByWalking(int folder, std::string_view relative, int flags) {
  if (holdsNul(relative)) return systemError(EINVAL);
  if (relative.empty()) return systemError(ENOENT);
  // Like RESOLVE_BENEATH, an absolute name is refused rather than taken from the folder.
  if (relative.front() == '/') return systemError(EXDEV);
  // Most names are of a file right in the folder: one call opens one that is no link. A link (ELOOP, or ENOTDIR
  // when `flags` ask for a folder) is left to the walk, which reads it.
  if (relative.find('/') == std::string_view::npos && relative != "." && relative != "..") {
    const std::string name(relative);
    const int handle = openRetrying(folder, name.c_str(), flags | O_NOFOLLOW);
    if (handle >= 0) return OpenFile(handle);
    if (errno != ELOOP && errno != ENOTDIR) return systemError(errno);
  }
  Trail trail(folder);
  std::string rest(relative);
  std::string name;
  std::string target;
  int links = 0;
  std::size_t at = 0;
  for (;;) {
    while (at < rest.size() && rest[at] == '/') ++at;
    if (at == rest.size()) {
      // The name ended on a folder ("docs/..", "."): that folder is the file opened.
      const int handle = openRetrying(trail.current(), ".", flags);
      if (handle < 0) return systemError(errno);
      return OpenFile(handle);
    }
    const std::size_t end = std::min(rest.find('/', at), rest.size());
    name.assign(rest, at, end - at);
    std::size_t next = end;
    while (next < rest.size() && rest[next] == '/') ++next;
    const bool last = next == rest.size();
    const bool mustBeFolder = end < rest.size();  // a trailing "/" asks for a folder, as in the kernel
    at = end;
    if (name == ".") continue;
    if (name == "..") {
      if (!trail.leave()) return systemError(EXDEV);
      continue;
    }
    // O_NOFOLLOW everywhere: links are read and resolved here, never by the kernel, so that none leads out.
    const int handle = last && !mustBeFolder
                           ? openRetrying(trail.current(), name.c_str(), flags | O_NOFOLLOW)
                           : openRetrying(trail.current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle >= 0) {
      if (last && !mustBeFolder) return OpenFile(handle);
      trail.enter(handle);
      continue;
    }
    const int failure = errno;
    // A link shows as ELOOP (O_NOFOLLOW on the last name) or ENOTDIR (O_DIRECTORY on a folder's name).
    if ((failure != ELOOP && failure != ENOTDIR) || !readLinkAt(trail.current(), name.c_str(), target)) {
      return systemError(failure);
    }
    if (++links > kMaxLinks) return systemError(ELOOP);
    if (target.empty()) return systemError(ENOENT);
    // An absolute target leaves the folder (this also refuses /proc's magic links).
    if (target.front() == '/') return systemError(EXDEV);
    rest = target + rest.substr(at);
    at = 0;
  }
}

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
  open_how how{};
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer and stall every request.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The kernel resolves the whole path, symbolic links included, and fails with EXDEV on any step that
  // would leave the folder; this also holds against a rename racing the lookup.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (noOpenat2.load(std::memory_order_relaxed)) {
    return openBeneathByWalking(handle_, relative, static_cast<int>(how.flags));
  }
  const std::string name(relative);
  for (int attempt = 0;; ++attempt) {
    const long handle = ::syscall(SYS_openat2, handle_, name.c_str(), &how, sizeof how);
    if (handle >= 0) return OpenFile(static_cast<int>(handle));
    // Kernels before 5.6, some seccomp profiles and valgrind have no openat2.
    if (errno == ENOSYS) {
      noOpenat2.store(true, std::memory_order_relaxed);
      return openBeneathByWalking(handle_, relative, static_cast<int>(how.flags));
    }
    // EAGAIN: a concurrent rename made the kernel unsure the lookup stayed inside; it asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    return systemError(errno);
  }
}

}  // namespace quill::platform
