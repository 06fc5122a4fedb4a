#pragma once

#include <utility>
#include <vector>

namespace quill::test {

// While it lives, this process can open no more descriptors, as a busy program that reached its limit: the
// soft limit goes down to just above the descriptors in use and every free number below it is taken. At the
// end both are given back. Whatever a test needs open (sockets, capture files) it opens first.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  // Gives the descriptors and the limit back now.
  void release();

 private:
  unsigned long long savedSoft_ = 0;
  unsigned long long savedHard_ = 0;
  std::vector<int> taken_;
  bool held_ = false;
};

// Whether starving a process of descriptors can be tested in this build. Not with the sanitizers: their runtime
// needs descriptors of its own (the vptr check probes memory through a pipe) and, with none left, reports
// faults that are not there, in this process and in the tools built beside it. Not on Windows, whose handles
// have no limit to lower.
bool starvationTestable();

// How many descriptors (on Windows, handles) this process has open.
int openDescriptorCount();

// The soft and hard limits on open descriptors of process `pid`, from /proc; {0, 0} if unreadable.
std::pair<unsigned long long, unsigned long long> descriptorLimits(int pid);

}  // namespace quill::test
