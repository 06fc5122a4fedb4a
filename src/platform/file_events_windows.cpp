#include <utility>

#include "platform/file_events.hpp"

namespace quill::platform {

// Windows reports changes to folders only after the fact, through ReadDirectoryChangesW: a change could still
// be on its way when a request that follows it is answered, so the folder looks its files up every time.
Result<FileEvents> FileEvents::open() { return Error("no synchronous reports of file changes on this platform"); }

std::size_t FileEvents::userWatchLimit() { return 0; }

FileEvents::FileEvents(FileEvents&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

FileEvents& FileEvents::operator=(FileEvents&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

FileEvents::~FileEvents() = default;

WatchOutcome FileEvents::watchLookup(NativeHandle, std::string_view, NativeHandle, std::vector<int>&) {
  return WatchOutcome::untrusted;
}

void FileEvents::release(int) {}

void FileEvents::drain(const std::function<void(const FileEvent&)>&) {}

}  // namespace quill::platform
