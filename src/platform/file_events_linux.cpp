#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/confined_walk_linux.hpp"
#include "platform/file_events.hpp"

namespace quill::platform {
namespace {

#ifndef F2FS_SUPER_MAGIC
#define F2FS_SUPER_MAGIC 0xF2F52010
#endif

// What can change a lookup through a folder: a name in it that comes, goes or changes its rights, and the
// folder's own rights, move or end. A file's content changes are reported on the file's own watch.
constexpr std::uint32_t kFolderEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_MOVED_FROM | IN_MOVED_TO;
// Everything that changes a file's bytes, size, time or rights, whichever name it was changed through, and its
// moving or ending.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Linux's own limit on the symbolic links followed in one lookup.
constexpr int kMaxLinks = 40;

Error systemError(int code) {
  return Error::fromCode(boost::system::error_code(code, boost::system::system_category()));
}

// Local file systems, which report every change made to them. On a network file system (or FUSE, or an
// overlay's lower layer) changes made elsewhere come unreported.
bool reportsEveryChange(int handle) {
  struct statfs about {};
  if (::fstatfs(handle, &about) != 0) return false;
  switch (static_cast<unsigned long>(about.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

class Handle {
 public:
  explicit Handle(int handle = -1) noexcept : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Handle() {
    if (handle_ >= 0) ::close(handle_);
  }
  int get() const noexcept { return handle_; }

 private:
  int handle_;
};

// The folders the trace has entered, outermost first; the first is the confining folder, which it does not own.
class Trail {
 public:
  explicit Trail(int folder) : root_(folder) {}
  int current() const noexcept { return entered_.empty() ? root_ : entered_.back().get(); }
  void enter(Handle handle) { entered_.push_back(std::move(handle)); }
  bool leave() noexcept {
    if (entered_.empty()) return false;
    entered_.pop_back();
    return true;
  }

 private:
  int root_;
  std::vector<Handle> entered_;
};

}  // namespace

Result<FileEvents> FileEvents::open() {
  const int handle = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (handle < 0) return systemError(errno);
  return FileEvents(handle);
}

std::size_t FileEvents::userWatchLimit() {
  std::size_t limit = 0;
  if (std::FILE* file = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
    unsigned long value = 0;
    if (std::fscanf(file, "%lu", &value) == 1) limit = value;
    std::fclose(file);
  }
  return limit;
}

FileEvents::FileEvents(FileEvents&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileEvents& FileEvents::operator=(FileEvents&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

FileEvents::~FileEvents() {
  if (handle_ >= 0) ::close(handle_);
}

WatchOutcome FileEvents::watchLookup(NativeHandle root, std::string_view relative, NativeHandle file,
                                     std::vector<int>& watches) {
  // A watch is set on an inode through a name; the descriptor's own name in /proc is the inode it holds.
  const auto watch = [&](int handle, std::uint32_t events) {
    if (!reportsEveryChange(handle)) return WatchOutcome::untrusted;
    const std::string name = "/proc/self/fd/" + std::to_string(handle);
    const int added = ::inotify_add_watch(handle_, name.c_str(), events);
    if (added < 0) return errno == ENOSPC ? WatchOutcome::exhausted : WatchOutcome::failed;
    watches.push_back(added);
    return WatchOutcome::watched;
  };
  struct stat opened {};
  if (::fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode)) return WatchOutcome::failed;

  // The same steps as the confined lookup's, one name at a time and with no link followed by the kernel: each
  // folder is watched before a name is looked up in it, so that any later change to the way is reported.
  Trail trail(root);
  if (const auto outcome = watch(root, kFolderEvents); outcome != WatchOutcome::watched) return outcome;
  std::string rest(relative);
  std::string name;
  std::string target;
  int links = 0;
  std::size_t at = 0;
  for (;;) {
    while (at < rest.size() && rest[at] == '/') ++at;
    // A name that ends on a folder opened no file.
    if (at == rest.size()) return WatchOutcome::failed;
    const std::size_t end = std::min(rest.find('/', at), rest.size());
    name.assign(rest, at, end - at);
    const bool last = end == rest.size();
    at = end;
    if (name == ".") continue;
    if (name == "..") {
      if (!trail.leave()) return WatchOutcome::failed;
      continue;
    }
    int found;
    do {
      found = ::openat(trail.current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (found < 0 && errno == EINTR);
    if (found < 0) return WatchOutcome::failed;
    Handle step(found);
    struct stat status {};
    if (::fstat(step.get(), &status) != 0) return WatchOutcome::failed;
    if (S_ISLNK(status.st_mode)) {
      if (++links > kMaxLinks || !readLinkAt(step.get(), "", target) || target.empty() || target.front() == '/') {
        return WatchOutcome::failed;
      }
      rest = target + rest.substr(at);
      at = 0;
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      if (last) return WatchOutcome::failed;
      if (const auto outcome = watch(step.get(), kFolderEvents | IN_ONLYDIR); outcome != WatchOutcome::watched) {
        return outcome;
      }
      trail.enter(std::move(step));
      continue;
    }
    // The trace must end where the confined lookup did; if not, the way changed in between.
    if (!last || status.st_dev != opened.st_dev || status.st_ino != opened.st_ino) return WatchOutcome::failed;
    return watch(file, kFileEvents);
  }
}

void FileEvents::release(int watch) { ::inotify_rm_watch(handle_, watch); }

void FileEvents::drain(const std::function<void(const FileEvent&)>& changed) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(handle_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN, most of the time: nothing changed.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reports that cannot be read may have told of anything.
    if (got <= 0) {
      changed(FileEvent{-1, false});
      return;
    }
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        changed(FileEvent{-1, false});
      } else {
        changed(FileEvent{event.wd, (event.mask & IN_IGNORED) != 0});
      }
    }
    // Room was left for more: all that had been queued when the read began came with it.
    if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
  }
}

}  // namespace quill::platform
