#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quill::test {

// The program's binary in the build folder.
std::string programPath();

// A child process with its standard output and error captured, killed at the end of the test if still running.
class AppProcess {
 public:
  // Runs `program` with `args` and exactly the variables in `environment`.
  AppProcess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& environment);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Reads the output until standard output holds `text`; false if the process ended or time ran out first.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit);
  // Reads the output in short slices until `condition` holds (it may look at out(), err() or anything else);
  // false if time ran out first. Keeps the pipes drained while a test waits for some other state.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
  void sendSignal(int signal);
  // While paused, standard error is left unread, as by a reader who stopped reading: its pipe fills and the
  // program's writes to it wait. waitForExit reads it all the same.
  void pauseErr(bool paused) noexcept { errPaused_ = paused; }
  // Standard error's pipe holds so much unread that a write of one more line, or a few together, would wait.
  bool errPipeFull() const;
  // Reads the rest of the output and reaps the process; false if it did not end within `limit`.
  bool waitForExit(std::chrono::milliseconds limit);

  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }
  // The exit status, or 128 + the signal that ended the process.
  int status() const noexcept { return status_; }
  // The running process's id, or -1 once it has been reaped.
  pid_t pid() const noexcept { return pid_; }

 private:
  // Moves whatever the pipes hold into out_ and err_, waiting at most `limit` for something to arrive.
  void pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool errPaused_ = false;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

}  // namespace quill::test
