#include "platform/absolute_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/text_path.hpp"

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

// The current folder as the user's shell names it: $PWD when it is absolute and is the current folder
// (so a path reached through a symbolic link keeps its name), else the system's answer.
std::optional<fs::path> currentFolder() {
  std::error_code error;
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && *pwd != '\0') {
    fs::path named(pwd);
    if (named.is_absolute() && fs::equivalent(named, ".", error) && !error) return named;
  }
  auto current = fs::current_path(error);
  if (error) return std::nullopt;
  return current;
}

}  // namespace

std::optional<std::string> absolutePath(std::string_view path) {
  fs::path given = pathFromText(path);
  if (!given.is_absolute()) {
    auto current = currentFolder();
    if (!current) return std::nullopt;
    given = *current / given;
  }
  fs::path cleaned = given.lexically_normal();
  // lexically_normal keeps a trailing separator ("/a/b/"); the user's name for a folder has none.
  if (!cleaned.has_filename() && cleaned != cleaned.root_path()) cleaned = cleaned.parent_path();
  return pathText(cleaned);
}

}  // namespace quill::platform
