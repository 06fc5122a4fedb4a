#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quill {

// One output stream written by a thread of its own. A reader that stops reading (a terminal's Ctrl+S, a pager, a
// full service-log pipe, a Windows console with text selected) then holds up that thread alone, never the one
// that makes the lines.
//
// Lines wait in a queue of at most `bound` bytes. Past it a line is dropped and counted; once there is room again
// the count goes out as a line of its own, made by `notice`, where the dropped lines would have been. Each line
// leaves whole in one write, in the order the lines came; short lines may share a write.
class ConsoleWriter {
 public:
  // Writes the bytes whole; returns when they are written or failed.
  using Sink = std::function<void(std::string_view bytes)>;
  // The line, line break included, that tells how many lines were dropped.
  using Notice = std::function<std::string(std::uint64_t dropped)>;

  static constexpr std::size_t kDefaultBound = std::size_t{4} << 20;
  // Lines that share a write stay within what a pipe takes as one piece (PIPE_BUF on Linux), so that they never
  // mix with another writer's, such as the other stream's when both go to the same pipe.
  static constexpr std::size_t kWriteSize = 4096;

  ConsoleWriter(Sink sink, Notice notice, std::size_t bound = kDefaultBound);
  // Finishes first.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // From here on lines are queued for the writer's thread. Without a thread (before start, after finish, or
  // when none could be made) each line is written at once by its caller.
  void start();
  // Waits until every line queued so far is written, then ends the thread. Lines that come meanwhile are
  // written too.
  void finish();

  // One line, or a text that must stay in one piece; the parts are joined and written as they are, so the
  // line break is the caller's.
  void write(std::initializer_list<std::string_view> parts);
  void write(std::string_view text) { write({text}); }

 private:
  void run();
  // Under the lock: queues the drop count once it fits.
  void noticeDropsIfRoom();
  bool fits(std::size_t size) const { return unwritten_ == 0 || unwritten_ + size <= bound_; }

  Sink sink_;
  Notice notice_;
  const std::size_t bound_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::string queued_;                 // the lines not yet taken by the thread, back to back
  std::vector<std::size_t> lengths_;   // the length of each queued line
  std::size_t unwritten_ = 0;          // bytes queued or being written: what the bound counts
  std::uint64_t dropped_ = 0;          // since the last notice
  bool threaded_ = false;
  bool stopping_ = false;
  bool idle_ = false;  // the thread waits for lines and must be woken
  std::thread thread_;
};

}  // namespace quill
