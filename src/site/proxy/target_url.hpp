#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace quill::site {

// The address of the local server, read as leniently as Go's net/url reads it: a space, "|" or "{" in the path
// is taken and escaped in the URL's text form, while bad %-escapes, control characters and a malformed host or
// port are refused. Parts are kept decoded, beside the path and fragment as written where their default
// escaping would differ from what the user wrote.
struct TargetUrl {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string username;
  bool hasPassword = false;
  std::string password;
  std::string host;  // host and port, decoded: "localhost:8080", "[::1]:3000"
  std::string path;
  std::string rawPath;  // the path as written, when it differs from the default escaping of `path`
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;  // as written
  std::string fragment;
  std::string rawFragment;

  // The host and port in their escaped form, for the Host field and the request's URL.
  std::string escapedHost() const;
  // The path as written when that is a valid escaping of it, else its default escaping ("/a b" -> "/a%20b").
  std::string escapedPath() const;
  // The URL's normal text form: "http://localhost:8080/a%20b".
  std::string text() const;
  // The text form with any password replaced by "xxxxx", for banners and log lines, which must never show
  // a secret.
  std::string redactedText() const;
};

// Parses an absolute URL with an authority ("scheme://host..."); anything else fails.
Result<TargetUrl> parseTargetUrl(std::string_view text);

}  // namespace quill::site
