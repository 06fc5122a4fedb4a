#include "base/log.hpp"

#include "base/console_writer.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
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

std::string timePrefixNow() { return timePrefix ? timeOfDay() : std::string(); }

std::string droppedCount(std::uint64_t dropped, std::string_view what) {
  std::string line(1, '(');
  line += std::to_string(dropped);
  line += ' ';
  line += what;
  if (dropped != 1) line += 's';
  line += " dropped while the output was not read)\n";
  return line;
}

// The two streams' writers live as long as the process: a line may still come from a static object's end.
ConsoleWriter& standardOutput() {
  static auto* writer = new ConsoleWriter([](std::string_view bytes) { writeWhole(kStandardOutput, bytes); },
                                          [](std::uint64_t dropped) { return droppedCount(dropped, "line"); });
  return *writer;
}

ConsoleWriter& standardError() {
  static auto* writer =
      new ConsoleWriter([](std::string_view bytes) { writeWhole(kStandardError, bytes); },
                        [](std::uint64_t dropped) { return timePrefixNow() + droppedCount(dropped, "log line"); });
  return *writer;
}

ConsoleWriter& writerOf(int stream) { return stream == kStandardOutput ? standardOutput() : standardError(); }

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
  const std::string prefix = timePrefixNow();
  standardError().write({prefix, text, "\n"});
}

void printLine(std::string_view text) { standardOutput().write({text, "\n"}); }

void writeConsole(int stream, std::string_view text) { writerOf(stream).write(text); }

ConsoleOutput::ConsoleOutput() {
  standardOutput().start();
  standardError().start();
}

ConsoleOutput::~ConsoleOutput() {
  standardOutput().finish();
  standardError().finish();
}

}  // namespace quill
