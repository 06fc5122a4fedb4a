#pragma once

#include <optional>
#include <string>

namespace quill::test {

// Sets the process's environment variable, or removes it when `value` is empty-handed.
void setVariable(const std::string& name, const std::optional<std::string>& value);

}  // namespace quill::test
