#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/open_file.hpp"

namespace quill::platform {

// Whether file names here also take the backslash as a separator, so that callers refuse dot segments
// between backslashes too.
#ifdef _WIN32
inline constexpr bool kBackslashSeparates = true;
#else
inline constexpr bool kBackslashSeparates = false;
#endif

// An open folder below which files are looked up. No lookup leaves it: not by "..", not by an absolute
// path, not through a symbolic link that points outside; links that stay inside are followed.
class ConfinedFolder {
 public:
  // Fails when `path` is missing, not a folder or not readable.
  static Result<ConfinedFolder> open(const std::string& path);

  ConfinedFolder(ConfinedFolder&& other) noexcept;
  ConfinedFolder& operator=(ConfinedFolder&& other) noexcept;
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;
  ~ConfinedFolder();

  // Opens `relative` ("/"-separated) for reading. Never blocks on a special file such as a named pipe.
  Result<OpenFile> openFile(std::string_view relative) const;

  NativeHandle nativeHandle() const noexcept { return handle_; }

 private:
  explicit ConfinedFolder(NativeHandle handle) noexcept : handle_(handle) {}

  NativeHandle handle_;
};

}  // namespace quill::platform
