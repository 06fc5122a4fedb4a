/*
 * Converts through char8_t strings, which std::filesystem::path treats as UTF-8 whatever the
 * system's narrow encoding is.
 */
#include "platform/text_path.hpp"

namespace quill::platform {

std::filesystem::path pathFromText(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace quill::platform
