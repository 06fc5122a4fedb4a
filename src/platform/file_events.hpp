#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/open_file.hpp"

namespace quill::platform {

// One report of FileEvents.
struct FileEvent {
  int watch = -1;      // the watch it came on; -1 when reports were lost, so that anything may have changed
  bool ended = false;  // the watch is gone: its file or folder was deleted, or its file system unmounted
};

// How watching a lookup went.
enum class WatchOutcome {
  watched,
  untrusted,  // a part of the way is on a file system whose changes are not all reported (a network one, ...)
  exhausted,  // the system has no watch left for this user
  failed,     // the way changed while it was traced, or the system refused: try again another time
};

// Changes to watched files and folders as the system reports them: synchronously, before the call that made
// the change returns, so that once the queue is read every change completed before is known. Linux's inotify
// on local file systems; other platforms have no such reports, and `open` fails there.
class FileEvents {
 public:
  static Result<FileEvents> open();
  // How many watches one user may hold in all (the user's other programs' included); 0 when unknown.
  static std::size_t userWatchLimit();

  FileEvents(FileEvents&& other) noexcept;
  FileEvents& operator=(FileEvents&& other) noexcept;
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;
  ~FileEvents();

  // Traces the lookup of `relative` below the folder `root` as the confined lookup makes it, and watches every
  // folder it passes through (those that links lead to included) before it looks into it, then `file`, which
  // that lookup opened. Every watch added is appended to `watches`, also when the outcome is not `watched`.
  // The system gives a file or folder the same watch each time, so a watch may be appended more than once.
  WatchOutcome watchLookup(NativeHandle root, std::string_view relative, NativeHandle file, std::vector<int>& watches);
  // The watch is no longer needed by anyone.
  void release(int watch);
  // Reads the reports queued so far, without waiting, and hands each to `changed`.
  void drain(const std::function<void(const FileEvent&)>& changed);

 private:
  explicit FileEvents(NativeHandle handle) noexcept : handle_(handle) {}

  NativeHandle handle_;
};

}  // namespace quill::platform
