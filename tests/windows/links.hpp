#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quill::test {

// Makes `link` lead to the folder (or file) `target`: a junction, or a symbolic link where the system allows
// it. Gives the empty text on success, else why it could not.
std::string makeFolderLink(const std::filesystem::path& link, const std::filesystem::path& target);
std::string makeFileLink(const std::filesystem::path& link, const std::filesystem::path& target);

// Removes the links when it goes, not what they lead to: a folder's clean-up that saw them as folders (as Wine
// shows its host's links) would empty their targets and could go round in circles.
class MadeLinks {
 public:
  MadeLinks() = default;
  MadeLinks(const MadeLinks&) = delete;
  MadeLinks& operator=(const MadeLinks&) = delete;
  ~MadeLinks();
  // makeFolderLink or makeFileLink, remembered for removal when made.
  std::string folder(const std::filesystem::path& link, const std::filesystem::path& target);
  std::string file(const std::filesystem::path& link, const std::filesystem::path& target);

 private:
  std::vector<std::filesystem::path> links_;
};

}  // namespace quill::test
