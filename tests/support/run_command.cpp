/*
 * Forks a shell whose standard output is a pipe, reads that pipe through the event loop until it
 * ends, then collects the exit status.
 */
#include "support/run_command.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>

namespace quill::test {

Task<CommandResult> runCommand(std::string command) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) co_return CommandResult{};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The pipe ends only when no write end is open, hence the parent's close just before.
  asio::posix::stream_descriptor output(co_await asio::this_coro::executor, pipeFds[0]);
  CommandResult result;
  std::array<char, 64 * 1024> piece;
  for (;;) {
    auto [error, count] = co_await output.async_read_some(asio::buffer(piece), useTask);
    if (error) break;
    result.output.append(piece.data(), count);
  }
  // waitpid blocks the thread, so it comes after the output has ended.
  int status = 0;
  ::waitpid(child, &status, 0);
  // `exit 3` gives 3, a failed exec 127, death by a signal -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  co_return result;
}

}  // namespace quill::test
