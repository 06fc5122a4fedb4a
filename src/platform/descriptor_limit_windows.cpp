#ifdef _WIN32

#include "platform/descriptor_limit.hpp"

#include <cstdint>

namespace quill::platform {

// Windows has no per-process soft limit on sockets and file handles to raise: handles are limited only by
// memory. (The C runtime's limit on stdio streams does not apply; files are opened as native handles.)
void raiseDescriptorLimit() {}

std::size_t descriptorLimit() { return SIZE_MAX; }

}  // namespace quill::platform

#endif
