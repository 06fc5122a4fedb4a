#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace quill::platform {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

struct FileInfo {
  bool isFolder = false;
  bool isRegular = false;  // neither a folder nor a regular file: a device, a pipe, a socket
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// One file opened for reading; closed when the object goes, on every path.
class OpenFile {
 public:
  explicit OpenFile(NativeHandle handle) noexcept : handle_(handle) {}
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  Result<FileInfo> info() const;
  // Up to `into.size()` bytes from `offset`, fewer only at the end of the file (0 there).
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> into) const;

  NativeHandle nativeHandle() const noexcept { return handle_; }

 private:
  void close() noexcept;

  NativeHandle handle_;
};

}  // namespace quill::platform
