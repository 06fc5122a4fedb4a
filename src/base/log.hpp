#pragma once

#include <string_view>

namespace quill {

// Log lines go to standard error, each in one write so that concurrent lines never mix.
// Until `enableTimePrefix` runs, lines carry no prefix; after it, "HH:MM:SS " in local time.
void enableTimePrefix();
void logLine(std::string_view text);

// Status lines for the user: standard output, one write each, a line feed added.
void printLine(std::string_view text);

inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Writes the bytes to the descriptor whole, retrying short writes; errors are ignored.
void writeWhole(int fd, std::string_view bytes);

}  // namespace quill
