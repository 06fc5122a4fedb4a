/*
 * Counts the process's open handles; the rest is inert, as starvationTestable() is false here: no
 * limit is lowered and the limits read as {0, 0}.
 */
#include "support/descriptors.hpp"

#include <windows.h>

namespace quill::test {

bool starvationTestable() { return false; }

NoFreeDescriptors::NoFreeDescriptors() = default;
NoFreeDescriptors::~NoFreeDescriptors() = default;
void NoFreeDescriptors::release() {}

int openDescriptorCount() {
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return static_cast<int>(count);
}

std::pair<unsigned long long, unsigned long long> descriptorLimits(int) { return {0, 0}; }

}  // namespace quill::test
