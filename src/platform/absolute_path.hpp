#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::platform {

// `path` joined to the current folder when relative, then cleaned lexically ("." and ".." resolved, no
// repeated or trailing separators), as the user would name it; nothing when the current folder is unknown.
std::optional<std::string> absolutePath(std::string_view path);

}  // namespace quill::platform
