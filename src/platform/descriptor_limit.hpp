#pragma once

#include <cstddef>

namespace quill::platform {

// Raises this process's soft limit on open descriptors to its hard limit. Every stream a gateway opens may
// hold a socket to the local server or an open file, and the usual soft limit (1024) is far below what the
// system allows. Where the operating system has no such limit, this does nothing. On failure the limit stays
// as it was: the program runs on with it, and a descriptor it cannot get fails only that request.
void raiseDescriptorLimit();

// How many descriptors this process may hold open at once (its soft limit); where the operating system has no
// such limit, a number larger than any use.
std::size_t descriptorLimit();

}  // namespace quill::platform
