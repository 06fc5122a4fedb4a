#include "platform/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/path_error.hpp"

namespace quill::platform {
namespace {

// Closes a descriptor on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now, reporting the result: a late write error of some file systems shows up only here.
  int close() {
    const int status = ::close(fd_);
    fd_ = -1;
    return status;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void syncFolder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the file itself is complete already; this only makes its name survive a power cut.
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& path, std::size_t limit) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return pathError("open", path, errno);
  }
  std::string content(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t n = ::read(fd.get(), content.data() + filled, limit - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return std::optional<std::string>(std::move(content));
}

Result<bool> createFileExclusively(const std::filesystem::path& path, std::string_view content) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp opens with O_EXCL and permission 0600, so the secret is never readable by others, not even briefly.
  Descriptor fd(::mkstemp(temporary.data()));
  // Errors name the file the user asked for, not the temporary one.
  if (fd.get() < 0) return pathError("open", path, errno);
  if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0 || fd.close() != 0) {
    const int reason = errno;
    ::unlink(temporary.c_str());
    return pathError("write", path, reason);
  }
  // link() fails rather than replace an existing name: two starts racing for one key both end with the winner's.
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int reason = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    if (reason == EEXIST) return false;
    return pathError("open", path, reason);
  }
  syncFolder(folder);
  return true;
}

Result<void> replaceFileAtomically(const std::filesystem::path& path, std::string_view content) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  Descriptor fd(::mkstemp(temporary.data()));
  if (fd.get() < 0) return pathError("open", path, errno);
  if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0 || fd.close() != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int reason = errno;
    ::unlink(temporary.c_str());
    return pathError("write", path, reason);
  }
  syncFolder(folder);
  return {};
}

}  // namespace quill::platform
