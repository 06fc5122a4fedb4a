#include "support/app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace quill::test {
namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string programPath() { return std::string(QUILL_BUILD_DIR) + "/quillmere-tunnel"; }

AppProcess::AppProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& environment) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so of the pipes the child keeps only its descriptors 1
  // and 2.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // The test runner may ignore or block signals; the program must start with the defaults a shell gives it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStrings is complete, since adding a string could move the
  // others; envStrings below is built the same way.
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Only the read ends stay here: an open write end in this process would keep read from ever
  // reporting the end.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program);
  }
}

AppProcess::~AppProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(outFd_);
  closeFd(errFd_);
}

void AppProcess::pump(std::chrono::milliseconds limit) {
  // poll passes over a negative descriptor.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errPaused_ ? -1 : errFd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  std::string* sinks[2] = {&out_, &err_};
  int* owners[2] = {&outFd_, &errFd_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(*owners[i]);
    }
  }
}

bool AppProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // out_ is searched before the pipes are checked, so text in the last output of an ended process
  // still counts.
  while (out_.find(text) == std::string::npos) {
    if (outFd_ < 0 && errFd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pump(left);
  }
  return true;
}

bool AppProcess::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Slices of at most 20 ms let a condition that doesn't depend on output be noticed soon.
    pump(std::min(left, std::chrono::milliseconds(20)));
  }
  return true;
}

void AppProcess::sendSignal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

bool AppProcess::errPipeFull() const {
  int unread = 0;
  const int capacity = ::fcntl(errFd_, F_GETPIPE_SZ);
  if (capacity <= 0 || ::ioctl(errFd_, FIONREAD, &unread) != 0) return false;
  // The program's writer puts up to 4 KiB of lines in one write.
  return unread > capacity - 4096;
}

bool AppProcess::waitForExit(std::chrono::milliseconds limit) {
  errPaused_ = false;
  const auto deadline = Clock::now() + limit;
  while (outFd_ >= 0 || errFd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pump(left);
  }
  int raw = 0;
  // Both pipes are closed, so the process has ended or is about to.
  if (::waitpid(pid_, &raw, 0) != pid_) return false;
  pid_ = -1;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

}  // namespace quill::test
