#include "site/folder/content_types.hpp"

#include "platform/system_type_files.hpp"

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace quill::site {
namespace {

constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".apng", "image/apng"},
    {".atom", "application/atom+xml"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".rss", "application/rss+xml"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint64_t nextVersion() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// The thread's last lookup: a site's files share a handful of extensions, and the same one comes again and
// again, while a hash lookup costs more than the rest of finding it.
struct LastLookup {
  const ContentTypes* table = nullptr;
  std::uint64_t version = 0;
  std::size_t length = 0;
  char extension[16]{};
  std::string_view type;
};

thread_local LastLookup lastLookup;

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

// "type/subtype" with token characters only; anything else in a system file is skipped, since it would
// reach visitors as a header value.
bool isPlainType(std::string_view type) {
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !isTokenChar(type[i])) return false;
  }
  return true;
}

}  // namespace

ContentTypes::ContentTypes() : version_(nextVersion()) {
  for (const auto& [extension, type] : kBuiltIn) builtIn_.emplace(extension, type);
  types_ = builtIn_;
}

void ContentTypes::addFile(const std::string& path) {
  version_ = nextVersion();
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type) || type.starts_with('#') || !isPlainType(type)) continue;
    type = lowerCase(type);
    // Text without a declared character set is taken as UTF-8, the web's default for new text.
    if (type.starts_with("text/")) type += "; charset=utf-8";
    std::string extension;
    while (fields >> extension && !extension.starts_with('#')) {
      auto key = "." + lowerCase(extension);
      if (builtIn_.contains(key)) continue;
      types_[std::move(key)] = type;
    }
  }
}

std::string_view ContentTypes::forName(std::string_view name) const {
  // The last dot of the last segment, looked for from the end: a few bytes for every file served.
  std::size_t dot = name.size();
  while (dot > 0 && name[dot - 1] != '.' && name[dot - 1] != '/') --dot;
  if (dot == 0 || name[dot - 1] != '.') return {};
  const std::string_view extension = name.substr(dot - 1);
  auto& last = lastLookup;
  if (last.table == this && last.version == version_ && extension == std::string_view(last.extension, last.length)) {
    return last.type;
  }
  const std::string lower = lowerCase(extension);
  const auto found = types_.find(lower);
  const std::string_view type = found == types_.end() ? std::string_view() : std::string_view(found->second);
  // The extension as it was written: the next file's is compared byte for byte.
  if (extension.size() <= sizeof last.extension) {
    last = {this, version_, extension.size(), {}, type};
    std::memcpy(last.extension, extension.data(), extension.size());
  }
  return type;
}

const ContentTypes& ContentTypes::system() {
  static const ContentTypes table = [] {
    ContentTypes loaded;
    for (const auto& path : platform::systemTypeFiles()) loaded.addFile(path);
    return loaded;
  }();
  return table;
}

}  // namespace quill::site
