#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

// Helpers of the Windows files of this folder only.
namespace quill::platform {

// UTF-8 to UTF-16; nothing for text that is not valid UTF-8 or holds a NUL.
std::optional<std::wstring> wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);

// A Windows error code as text, in the style of the other systems' messages: "access is denied".
std::string windowsErrorText(unsigned long code);
// "open C:\x\y.key: access is denied".
Error windowsPathError(std::string_view operation, const std::filesystem::path& path, unsigned long code);
// The error of an operation that names no path, keeping the system's code.
Error windowsError(unsigned long code);

}  // namespace quill::platform
