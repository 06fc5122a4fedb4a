#pragma once

#include <string>
#include <vector>

namespace quill::test {

// A program started by a test, ended (SIGTERM, then waited for) when this goes out of scope.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const noexcept { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// Waits up to `seconds` until something accepts TCP connections on 127.0.0.1:`port`.
bool waitForPort(unsigned short port, double seconds = 5);

// A port nothing listens on right now, chosen by the system.
unsigned short freePort();

}  // namespace quill::test
