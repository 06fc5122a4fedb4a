#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quill::platform {

// Paths as the program's text: UTF-8 on every system. std::filesystem's own string conversions use the
// system's legacy code page on Windows, which cannot name every file.
std::filesystem::path pathFromText(std::string_view text);
std::string pathText(const std::filesystem::path& path);

}  // namespace quill::platform
