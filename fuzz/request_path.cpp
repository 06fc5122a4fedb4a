// A request's ":path" through everything that reads it (the input's first byte picks the proxy's target, the rest
// is the field):
// - taking it apart: what is refused holds a control character or a broken %-escape; what is taken is split at
//   the first "?" and the decoded path is what Boost.URL decodes from the same escapes;
// - the folder: a path without dot segments opens, if at all, a file inside the served folder (a real one, with
//   links leading in and out of it);
// - the folder's redirect: a Location that no browser reads as another host's, with only URL path bytes in it,
//   already clean, and the same again when made from its own decoded form;
// - the proxy: the outgoing request names the target's host, and its request line's target is a valid one;
//   the cleaned query is clean and stays as it is when cleaned again.

#include "http/request.hpp"
#include "http2/request_target.hpp"
#include "platform/confined_folder.hpp"
#include "site/folder/folder.hpp"
#include "site/folder/redirect.hpp"
#include "site/proxy/query.hpp"
#include "site/proxy/rewrite.hpp"
#include "site/proxy/target_url.hpp"

#include <boost/url.hpp>
#include <curl/curl.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace quill;

class FieldsOnly final : public http::Request {
 public:
  Task<Result<std::size_t>> readBody(std::span<std::uint8_t>) override { std::abort(); }
  const CancelContext::Ptr& cancellation() const override { std::abort(); }
};

// outside/secret, and the served folder: index.html, docs/index.html, "docs/a b.txt", a link to docs and a link
// to outside.
struct ServedFolder {
  fs::path base;
  fs::path root;
  fs::path outside;
  std::optional<platform::ConfinedFolder> folder;

  ServedFolder() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-request-path-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = fs::canonical(pattern);
    root = base / "site";
    outside = base / "outside";
    fs::create_directories(root / "docs");
    fs::create_directories(base / "outside");
    for (const auto* name : {"site/index.html", "site/docs/index.html", "site/docs/a b.txt", "outside/secret"}) {
      std::ofstream(base / name) << name;
    }
    fs::create_directory_symlink("docs", root / "in");
    fs::create_directory_symlink("../outside", root / "out");
    auto opened = platform::ConfinedFolder::open(root.string());
    if (!opened) std::abort();
    folder.emplace(std::move(*opened));
  }
  ~ServedFolder() {
    folder.reset();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 pchar bytes and "/", with "%" only as the start of an escape.
bool onlyPathBytes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
    if (plain) continue;
    if (c != '%' || i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string decoded(std::string_view escaped) {
  auto view = boost::urls::make_pct_string_view(escaped);
  if (!view) std::abort();
  return view->decode();
}

void checkLocation(const std::string& path) {
  const std::string location = site::redirectLocation(path);
  // "//host" and "/\host" both name another host to a browser.
  if (location.empty() || location[0] != '/' || (location.size() > 1 && (location[1] == '/' || location[1] == '\\'))) {
    std::abort();
  }
  if (!onlyPathBytes(location)) std::abort();
  auto reference = boost::urls::parse_uri_reference(location);
  if (!reference || reference->has_scheme() || reference->has_authority() || reference->encoded_path() != location) {
    std::abort();
  }
  const std::string plain = decoded(location);
  // Clean: no "." or ".." segment, no empty one but after a final "/".
  std::string_view rest = std::string_view(plain).substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment == "." || segment == ".." || (segment.empty() && slash != std::string_view::npos)) std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (site::redirectLocation(plain) != location) std::abort();
}

void checkFolderOpen(const ServedFolder& served, std::string_view path) {
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (site::hasDotSegment(rest)) return;
  std::string name(rest);
  if (name.empty() || name.ends_with('/')) name += "index.html";
  auto file = served.folder->openFile(name);
  if (!file) return;
  if (!file->info()) std::abort();
  // Whichever links led there, no descriptor of this process may name anything outside the served folder.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto where = fs::read_symlink(entry.path(), error);
    if (!error && where.string().rfind(served.outside.string(), 0) == 0) std::abort();
  }
}

// The host and port curl connects to for `url`, as curl itself reads it.
std::optional<std::string> curlHostAndPort(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) std::abort();
  std::optional<std::string> found;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    found = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(handle);
  return found;
}

void checkProxy(const http::Request& request, const site::TargetUrl& target) {
  const std::string query = site::cleanQuery(request.query);
  if (site::cleanQuery(query) != query || query.find(';') != std::string::npos) std::abort();
  if (query.find('%') == std::string::npos && request.query.find('%') == std::string::npos &&
      request.query.find(';') == std::string::npos && query != request.query) {
    std::abort();
  }
  auto outgoing = site::rewriteRequest(request, target);
  if (!outgoing) return;
  if (!outgoing->target.starts_with('/')) std::abort();
  const auto where = curlHostAndPort(outgoing->url);
  if (!where || where != curlHostAndPort(target.scheme + "://" + target.escapedHost() + "/")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ServedFolder served;
  static const std::array<site::TargetUrl, 4> targets = [] {
    std::array<site::TargetUrl, 4> parsed;
    const std::array<const char*, 4> texts = {"http://127.0.0.1:8080", "http://localhost:3000/app/",
                                              "http://[::1]:80/a%2Fb?x=1", "https://example.test/base"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto url = site::parseTargetUrl(texts[i]);
      if (!url) std::abort();
      parsed[i] = *url;
    }
    return parsed;
  }();

  if (size < 1) return 0;
  const site::TargetUrl& target = targets[data[0] % targets.size()];
  const std::string_view field(reinterpret_cast<const char*>(data + 1), size - 1);

  // Parsed straight into the request's fields, as the server does.
  FieldsOnly request;
  const bool taken = http2::parseRequestTarget(field, http2::targetOf(request)).has_value();
  const auto mark = field.find('?');
  const std::string_view escapedPart = field.substr(0, mark);
  const bool controls = std::any_of(field.begin(), field.end(), isControl);
  const bool escapesOk = boost::urls::make_pct_string_view(escapedPart).has_value();
  if (!taken) {
    if (!controls && escapesOk) std::abort();
    return 0;
  }
  if (controls || !escapesOk) std::abort();
  const std::string rejoined = request.escapedPath + (request.hasQuery ? "?" + request.query : "");
  if (rejoined != field || request.escapedPath.find('?') != std::string::npos) std::abort();
  if (request.path != decoded(request.escapedPath)) std::abort();

  checkFolderOpen(served, request.path);
  checkLocation(request.path + "/");
  checkLocation(request.path);

  request.method = "GET";
  request.authority = "example.qil";
  request.remoteAddress = "192.0.2.1:50000";
  checkProxy(request, target);
  return 0;
}
