/*
 * Gives the fixed list of mime.types locations outside Windows, and an empty list on Windows.
 */
#include "platform/system_type_files.hpp"

namespace quill::platform {

std::vector<std::string> systemTypeFiles() {
#ifdef _WIN32
  return {};
#else
  return {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"};
#endif
}

}  // namespace quill::platform
