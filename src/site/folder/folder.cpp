#include "site/folder/folder.hpp"

#include "site/error_answer.hpp"
#include "site/folder/content_types.hpp"
#include "site/folder/redirect.hpp"
#include "site/folder/serve_content.hpp"

#include <string>
#include <utility>

namespace quill::site {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

// An answer the visitor did not take whole is aborted, so that it cannot pass for a complete one; the visit
// log still has its line.
Task<> finish(http::ResponseWriter& response, Task<Result<void>> answer) {
  const auto answered = co_await std::move(answer);
  if (!answered) response.abort();
}

// The path lives in the task's frame: the redirect's own task only borrows it.
Task<> redirectTo(http::ResponseWriter& response, const http::Request& request, std::string path) {
  co_await finish(response, redirect(response, request, path, 301));
}

}  // namespace

bool hasDotSegment(std::string_view path) {
  // A dot at the start, or just after a separator: separators are few, and found by a fast search.
  if (path.starts_with('.') || path.find("/.") != std::string_view::npos) return true;
  return platform::kBackslashSeparates && path.find("\\.") != std::string_view::npos;
}

Folder::Folder(platform::ConfinedFolder root, std::unique_ptr<FileCache> cache)
    : root_(std::move(root)), cache_(std::move(cache)) {
  // Reads the system's type tables now rather than during the first visit.
  ContentTypes::system();
}

std::optional<Task<>> Folder::start(http::ResponseWriter& response, http::Request& request) {
  if (!request.methodIs("GET") && !request.methodIs("HEAD")) {
    return finish(response, answerError(response, request, 405, "Only GET and HEAD."));
  }
  std::string_view name = request.path;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (hasDotSegment(name)) return finish(response, answerError(response, request, 404, kNotFound));
  // A folder's name is completed with its index file; a file's is used as it came, with no copy.
  std::string_view index;
  std::string completed;
  if (name.empty() || name.ends_with('/')) {
    index = "index.html";
    completed.reserve(name.size() + index.size());
    completed.append(name).append(index);
    name = completed;
  }
  const auto baseName = [&] {
    const auto slash = name.find_last_of('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
  };
  if (cache_) {
    if (auto kept = cache_->find(name)) {
      const auto& about = kept->info();
      return serveContent(response, request, baseName(), about.modified, about.size, FileContent(std::move(kept)));
    }
  }

  auto file = root_.openFile(name);
  const auto info = file ? file->info() : Result<platform::FileInfo>(file.error());
  // Devices, pipes and sockets are no part of a site, and reading one could stall every request.
  if (!info || (!info->isFolder && !info->isRegular)) {
    return finish(response, answerError(response, request, 404, kNotFound));
  }
  if (info->isFolder) {
    // Through the index name when that is the folder, so the redirect cannot point back at itself.
    return redirectTo(response, request, request.path + std::string(index) + "/");
  }
  if (cache_) {
    if (auto kept = cache_->keep(root_, name, *file, *info)) {
      const auto& about = kept->info();
      return serveContent(response, request, baseName(), about.modified, about.size, FileContent(std::move(kept)));
    }
  }
  return serveContent(response, request, baseName(), info->modified, info->size, FileContent(std::move(*file)));
}

}  // namespace quill::site
