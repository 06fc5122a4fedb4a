#ifdef __linux__

#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace quill::platform {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Nothing uses select(), so descriptors numbered past FD_SETSIZE are harmless.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quill::platform

#endif
