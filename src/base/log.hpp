#pragma once

#include <string_view>

namespace quill {

// Log lines go to standard error, each whole in one write so that concurrent lines never mix.
// Until `enableTimePrefix` runs, lines carry no prefix; after it, "HH:MM:SS " in local time.
void enableTimePrefix();
void logLine(std::string_view text);

// Status lines for the user: standard output, one write each, a line feed added.
void printLine(std::string_view text);

inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// A text for standard output or standard error (kStandardOutput, kStandardError) that must stay in one piece,
// such as the usage text or the banner: written as it is, in turn with the stream's lines.
void writeConsole(int stream, std::string_view text);

// While one lives, both streams are written by threads of their own (ConsoleWriter), so that a reader who stops
// reading never holds up the thread that logs. Its end writes every line still queued before it returns: the
// program keeps one for its whole run, so that no exit leaves lines behind. Without one, lines are written at
// once by the thread that makes them.
class ConsoleOutput {
 public:
  ConsoleOutput();
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;
};

// Writes the bytes to the descriptor whole, retrying short writes; errors are ignored.
void writeWhole(int fd, std::string_view bytes);

}  // namespace quill
