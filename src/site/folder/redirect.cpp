/*
 * Builds redirects to paths on this site. The path is rooted, cleaned and percent-escaped, and
 * that one result goes into the Location header and, escaped once more for HTML, into the link of
 * the body. Headers are complete before writeHeader, and the body follows only for GET.
 */
#include "site/folder/redirect.hpp"

#include <vector>

namespace quill::site {
namespace {

// Lexical clean of a rooted "/" path, keeping a trailing "/".
std::string cleaned(std::string_view path) {
  const bool trailing = path.ends_with('/');
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  // With <= a path that ends in "/" gets one last empty segment, which is dropped; the step to
  // slash + 1 then passes the size and ends the loop.
  while (at <= path.size()) {
    const auto slash = std::min(path.find('/', at), path.size());
    const auto segment = path.substr(at, slash - at);
    if (segment == "..") {
      // A ".." at the root is ignored, so the result cannot climb above it: "/a/../../b" gives
      // "/b".
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    at = slash + 1;
  }
  std::string out;
  for (auto segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty() || trailing) out += '/';
  return out;
}

// Bytes that stand for themselves in a URL path (RFC 3986 pchar and "/").
bool keepsAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" is not in the set, so the path is taken as already decoded text: a literal "%20" in it
  // goes out as "%2520".
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escaped(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (keepsAsIs(byte)) {
      out += c;
    } else {
      out += '%';
      // The unsigned byte keeps both indexes within 0 to 15: a space, 0x20, becomes "%20".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// Percent-escaping leaves "&" and "'" as they are, so the location still needs this before it
// stands in an HTML attribute.
std::string htmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view statusText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Redirect";
  }
}

}  // namespace

std::string redirectLocation(std::string_view path) {
  // Cleaning also merges a leading "//", which an agent would read as another host's name.
  return escaped(cleaned(std::string("/") + std::string(path)));
}

Task<Result<void>> redirect(http::ResponseWriter& response, const http::Request& request, std::string_view path,
                            int status) {
  const std::string location = redirectLocation(path);
  auto& header = response.header();
  header.set("Location", location);
  std::string body;
  if (request.methodIs("GET") || request.methodIs("HEAD")) {
    body = "<a href=\"" + htmlEscaped(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    header.set("Content-Type", "text/html; charset=utf-8");
    // HEAD announces the length that GET would send, though its body is not written.
    header.set("Content-Length", std::to_string(body.size()));
  }
  response.writeHeader(status);
  if (!request.methodIs("GET")) co_return Result<void>{};
  co_return co_await response.write(asBytes(body));
}

}  // namespace quill::site
