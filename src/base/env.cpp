/*
 * Copies the variable out of the environment, so later changes to it don't reach the caller.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace quill {

std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace quill
