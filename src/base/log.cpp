/*
 * Builds each line complete in memory, line feed included, then passes it to one loop that writes
 * straight to the descriptor. An atomic flag, read once per line, decides whether a log line
 * starts with the time.
 */
#include "base/log.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

namespace quill {
namespace {

std::atomic<bool> timePrefix{false};

std::string timeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  {
    // std::localtime shares one result between callers; the lock makes it safe wherever it is called from.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    local = *std::localtime(&now);
  }
  // The prefix takes nine characters and a terminator.
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S ", &local);
  return text;
}

}  // namespace

void enableTimePrefix() { timePrefix = true; }

void writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // The interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves the unwritten tail for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void logLine(std::string_view text) {
  std::string line = timePrefix ? timeOfDay() : std::string();
  line.append(text);
  line += '\n';
  writeWhole(kStandardError, line);
}

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeWhole(kStandardOutput, line);
}

}  // namespace quill
