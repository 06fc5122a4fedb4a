#include "base/console_writer.hpp"

#include <chrono>
#include <system_error>
#include <utility>

namespace quill {
namespace {

// A queue grown by a burst gives its room back once the burst is written, rather than keeping it for the run.
constexpr std::size_t kKeptRoom = 64 * 1024;
// Short beside what a reader notices.
constexpr auto kGathering = std::chrono::milliseconds(1);

std::size_t totalSize(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  return size;
}

void appendParts(std::string& to, std::initializer_list<std::string_view> parts) {
  for (const auto part : parts) to.append(part);
}

}  // namespace

ConsoleWriter::ConsoleWriter(Sink sink, Notice notice, std::size_t bound)
    : sink_(std::move(sink)), notice_(std::move(notice)), bound_(bound) {}

ConsoleWriter::~ConsoleWriter() { finish(); }

void ConsoleWriter::start() {
  std::lock_guard<std::mutex> hold(lock_);
  if (threaded_ || thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { run(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the lines are written by their callers, as they would be without one.
  }
}

void ConsoleWriter::finish() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  std::lock_guard<std::mutex> hold(lock_);
  stopping_ = false;
}

void ConsoleWriter::write(std::initializer_list<std::string_view> parts) {
  const std::size_t size = totalSize(parts);
  std::unique_lock<std::mutex> hold(lock_);
  if (!threaded_) {
    std::string text;
    text.reserve(size);
    appendParts(text, parts);
    // Under the lock, so that lines from several threads still go out one after the other.
    sink_(text);
    return;
  }
  // While lines are being dropped, only the thread's progress makes room, and it queues the count first; a line
  // that found room before that would overtake the count.
  if (dropped_ > 0 || !fits(size)) {
    ++dropped_;
    return;
  }
  appendParts(queued_, parts);
  lengths_.push_back(size);
  unwritten_ += size;
  const bool wake = idle_;
  hold.unlock();
  if (wake) wake_.notify_one();
}

void ConsoleWriter::noticeDropsIfRoom() {
  if (dropped_ == 0) return;
  std::string line = notice_(dropped_);
  if (!fits(line.size())) return;
  queued_.append(line);
  lengths_.push_back(line.size());
  unwritten_ += line.size();
  dropped_ = 0;
}

void ConsoleWriter::run() {
  std::string taken;
  std::vector<std::size_t> takenLengths;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (lengths_.empty()) {
      if (stopping_) {
        threaded_ = false;
        return;
      }
      idle_ = true;
      wake_.wait(hold, [this] { return !lengths_.empty() || stopping_; });
      idle_ = false;
      // Under load a line seldom comes alone: a moment's wait lets the next ones share its write, and spares
      // their makers a wake-up each (one per line cost the serving thread about a tenth of its requests).
      hold.unlock();
      std::this_thread::sleep_for(kGathering);
      hold.lock();
      continue;
    }
    // The queue changes places with the emptied buffer, which keeps its room for the lines that come next.
    taken.swap(queued_);
    takenLengths.swap(lengths_);
    hold.unlock();
    std::size_t at = 0;
    for (std::size_t i = 0; i < takenLengths.size();) {
      std::size_t size = takenLengths[i++];
      while (i < takenLengths.size() && size + takenLengths[i] <= kWriteSize) size += takenLengths[i++];
      sink_(std::string_view(taken).substr(at, size));
      at += size;
      hold.lock();
      unwritten_ -= size;
      noticeDropsIfRoom();
      hold.unlock();
    }
    taken.clear();
    takenLengths.clear();
    if (taken.capacity() > kKeptRoom) {
      taken = std::string();
      takenLengths = std::vector<std::size_t>();
    }
    hold.lock();
  }
}

}  // namespace quill
