#pragma once

#include "base/asio.hpp"

#include <string>

namespace quill::test {

// A shell command's exit status and what it wrote to standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs `command` with /bin/sh in a child process while the loop goes on.
Task<CommandResult> runCommand(std::string command);

}  // namespace quill::test
