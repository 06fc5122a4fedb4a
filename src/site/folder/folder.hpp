#pragma once

#include "http/handler.hpp"
#include "platform/confined_folder.hpp"
#include "site/folder/file_cache.hpp"

#include <memory>

#include <optional>
#include <string_view>

namespace quill::site {

// The folder server: GET and HEAD for the files below one folder, looked up anew on every request. The file
// cache, where there is one, answers for a lookup that no change could have made different.
class Folder final : public http::Handler {
 public:
  explicit Folder(platform::ConfinedFolder root, std::unique_ptr<FileCache> cache = FileCache::create());

  std::optional<Task<>> start(http::ResponseWriter& response, http::Request& request) override;

 private:
  platform::ConfinedFolder root_;
  std::unique_ptr<FileCache> cache_;
};

// Whether a decoded request path holds a segment that starts with "." (".", "..", hidden files and
// folders), which the folder server refuses before any file access.
bool hasDotSegment(std::string_view path);

}  // namespace quill::site
