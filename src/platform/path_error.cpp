#include "platform/path_error.hpp"

#include "platform/text_path.hpp"

#include <cctype>
#include <cstring>
#include <string>

namespace quill::platform {

Error pathError(std::string_view operation, const std::filesystem::path& path, int errnoValue) {
  std::string reason = std::strerror(errnoValue);
  // The C library capitalises its texts; inside a sentence they read in lower case.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string message(operation);
  message += ' ';
  message += pathText(path);
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

}  // namespace quill::platform
