#ifdef __linux__

#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cstdint>

namespace quill::platform {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Nothing uses select(), so descriptors numbered past FD_SETSIZE are harmless.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quill::platform

#endif
