/*
 * Starts helper programs with fork and exec, and finds or probes loopback ports for them. A test
 * typically picks a port, starts a program on it and waits until the port accepts connections,
 * because a successful fork says nothing about whether the program runs.
 */
#include "support/proxy_child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quill::test {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers borrow from `arguments`, which outlives the exec. Building the array before the
  // fork spares the child any allocation.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Output goes to /dev/null. If the exec fails, the child leaves with 127, the shell's code for
    // a command not found.
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // kill() with -1 or 0 would signal a whole set of processes instead of one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Reaps the child so that no zombie stays; this blocks until the child has ended.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool waitForPort(unsigned short port, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, since one whose connect failed cannot portably be used
    // again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The zeroed address asks for port 0, so the kernel chooses one and getsockname tells which.
  // Closing the socket leaves the port unreserved.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace quill::test
