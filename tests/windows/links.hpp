#pragma once

#include <filesystem>
#include <string>

namespace quill::test {

// Makes `link` lead to the folder (or file) `target`: a junction, or a symbolic link where the system allows
// it. Gives the empty text on success, else why it could not.
std::string makeFolderLink(const std::filesystem::path& link, const std::filesystem::path& target);
std::string makeFileLink(const std::filesystem::path& link, const std::filesystem::path& target);

}  // namespace quill::test
