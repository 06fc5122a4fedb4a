#pragma once

#include <string>
#include <string_view>

namespace quill {

// The variable's value, or `fallback` when it is unset or empty.
std::string envOr(const char* name, std::string_view fallback);

}  // namespace quill
