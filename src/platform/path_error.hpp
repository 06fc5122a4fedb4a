#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace quill::platform {

// A failed file operation worded the way users of this kind of tool know it: "mkdir /x/y: permission denied".
Error pathError(std::string_view operation, const std::filesystem::path& path, int errnoValue);

}  // namespace quill::platform
