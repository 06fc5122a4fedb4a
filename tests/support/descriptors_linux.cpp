/*
 * Uses up this process's descriptors by lowering the soft limit and filling the gaps below it, and
 * reads counts and limits from /proc. The constructor saves the old limits first; release() undoes
 * both steps, and the destructor calls it, so held_ makes a second call do nothing.
 */
#include "support/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for this sanitizer, Clang answers through __has_feature.
#define QUILL_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_SANITIZED_BUILD 1
#endif
#endif

namespace quill::test {

bool starvationTestable() {
#ifdef QUILL_SANITIZED_BUILD
  return false;
#else
  return true;
#endif
}

NoFreeDescriptors::NoFreeDescriptors() {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) throw std::runtime_error("getrlimit failed");
  savedSoft_ = saved.rlim_cur;
  savedHard_ = saved.rlim_max;
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = saved;
  // With 0, 1, 2 and 5 open the limit becomes 6, leaving 3 and 4 to take. The hard limit is kept,
  // so the soft one can be raised again without privilege.
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  held_ = true;
  // Numbers freed below the highest would still be handed out.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken_.push_back(fd);
  }
}

NoFreeDescriptors::~NoFreeDescriptors() { release(); }

void NoFreeDescriptors::release() {
  if (!held_) return;
  for (int fd : taken_) ::close(fd);
  taken_.clear();
  const rlimit saved{static_cast<rlim_t>(savedSoft_), static_cast<rlim_t>(savedHard_)};
  ::setrlimit(RLIMIT_NOFILE, &saved);
  held_ = false;
}

int openDescriptorCount() {
  int count = 0;
  // The walk's own descriptor is counted too, so compare counts with each other rather than with a
  // fixed number.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::pair<unsigned long long, unsigned long long> descriptorLimits(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    // A line with 1024 and 4096 after the name gives {1024, 4096}.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    unsigned long long soft = 0;
    unsigned long long hard = 0;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

}  // namespace quill::test
