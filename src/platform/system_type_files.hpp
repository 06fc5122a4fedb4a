#pragma once

#include <string>
#include <vector>

namespace quill::platform {

// The system's tables of content types by file extension (mime.types format), in the order they are read;
// later files override earlier ones. Missing files are skipped by the reader.
std::vector<std::string> systemTypeFiles();

}  // namespace quill::platform
