#include "site/proxy/target_url.hpp"

#include "base/hex.hpp"

#include <algorithm>

namespace quill::site {
namespace {

// Which part of the URL a text belongs to: each allows different characters unescaped.
enum class Part { path, host, zone, userPassword, fragment };

bool isAlphaNumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `c` is written as a %-escape in `part`; the same table as Go's, so the text form is Go's.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlphaNumeric(static_cast<char>(c))) return false;
  if (part == Part::host || part == Part::zone) {
    // Sub-delimiters, ":" and "[]" for the port and IPv6 literals, and "<>\"", which could never be %-escaped
    // in a host anyway.
    if (std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case Part::path: return c == '?';
        case Part::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (part == Part::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view text, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (shouldEscape(byte, part)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%') {
      const int high = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
      const int low = high >= 0 ? hexDigitValue(text[i + 2]) : -1;
      if (low < 0) return Error("invalid URL escape " + std::string(text.substr(i, 3)));
      const auto value = static_cast<unsigned char>(high << 4 | low);
      // A host may %-escape only bytes beyond ASCII (UTF-8), and "%25" that starts an IPv6 zone.
      if (part == Part::host && high < 8 && text.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + std::string(text.substr(i, 3)));
      }
      // A zone may escape only what it could also hold as it is (a space too, as Windows names have them).
      if (part == Part::zone && text.substr(i, 3) != "%25" && value != ' ' && shouldEscape(value, Part::host)) {
        return Error("invalid URL escape " + std::string(text.substr(i, 3)));
      }
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if ((part == Part::host || part == Part::zone) && byte < 0x80 && shouldEscape(byte, part)) {
      return Error("invalid character " + std::string(1, c) + " in host name");
    }
    out += c;
    ++i;
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Whether `text` is an escaping of a `part` that Go keeps as written: RFC 3986's sub-delimiters and "[]" may
// stand unescaped beside what the default escaping leaves alone.
bool validEncoded(std::string_view text, Part part) {
  for (char c : text) {
    if (std::string_view("!$&'()*+,;=:@[]%").find(c) != std::string_view::npos) continue;
    if (shouldEscape(static_cast<unsigned char>(c), part)) return false;
  }
  return true;
}

// ":" and digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return Error("invalid port after host");
    // "%25" starts an IPv6 zone, which may escape more than the host around it.
    if (const auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Part::host);
      if (!before) return before.error();
      auto zoneText = unescape(host.substr(zone, close - zone), Part::zone);
      if (!zoneText) return zoneText.error();
      auto after = unescape(host.substr(close), Part::host);
      if (!after) return after.error();
      return Result<std::string>(boost::system::in_place_value, *before + *zoneText + *after);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return Error("invalid port after host");
  }
  return unescape(host, Part::host);
}

bool validUserinfo(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return isAlphaNumeric(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

Result<void> parseAuthority(std::string_view authority, TargetUrl& url) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("invalid userinfo");
  url.hasUser = true;
  const auto colon = userinfo.find(':');
  auto username = unescape(userinfo.substr(0, colon), Part::userPassword);
  if (!username) return username.error();
  url.username = std::move(*username);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::userPassword);
    if (!password) return password.error();
    url.hasPassword = true;
    url.password = std::move(*password);
  }
  return {};
}

// The decoded text, and the text as written when the default escaping would differ from it.
Result<void> setEscaped(std::string_view written, Part part, std::string& decoded, std::string& raw) {
  auto plain = unescape(written, part);
  if (!plain) return plain.error();
  decoded = std::move(*plain);
  raw = escape(decoded, part) == written ? std::string() : std::string(written);
  return {};
}

// The written form when it is a valid escaping of `decoded`, else the default escaping.
std::string escapedForm(const std::string& decoded, const std::string& raw, Part part) {
  if (!raw.empty() && validEncoded(raw, part)) {
    auto plain = unescape(raw, part);
    if (plain && *plain == decoded) return raw;
  }
  return escape(decoded, part);
}

}  // namespace

Result<TargetUrl> parseTargetUrl(std::string_view text) {
  TargetUrl url;
  // The fragment goes first: a "?" or "/" after the "#" belongs to it.
  const auto hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Error("invalid control character in URL");
  }

  std::size_t schemeEnd = 0;
  while (schemeEnd < rest.size() &&
         (isAlphaNumeric(rest[schemeEnd]) || (schemeEnd > 0 && std::string_view("+-.").find(rest[schemeEnd]) !=
                                                                   std::string_view::npos))) {
    ++schemeEnd;
  }
  if (schemeEnd == 0 || schemeEnd == rest.size() || rest[schemeEnd] != ':' || (rest[0] >= '0' && rest[0] <= '9')) {
    return Error("missing protocol scheme");
  }
  url.scheme = rest.substr(0, schemeEnd);
  for (char& c : url.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  rest.remove_prefix(schemeEnd + 1);

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with("//")) return Error("no host part");
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  if (auto parsed = parseAuthority(rest.substr(0, slash), url); !parsed) return parsed.error();
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  if (auto parsed = setEscaped(rest, Part::path, url.path, url.rawPath); !parsed) return parsed.error();
  if (hash != std::string_view::npos) {
    const auto fragment = text.substr(hash + 1);
    if (auto parsed = setEscaped(fragment, Part::fragment, url.fragment, url.rawFragment); !parsed) {
      return parsed.error();
    }
  }
  return url;
}

std::string TargetUrl::escapedHost() const { return escape(host, Part::host); }

std::string TargetUrl::escapedPath() const { return escapedForm(path, rawPath, Part::path); }

std::string TargetUrl::text() const {
  std::string out = scheme + "://";
  if (hasUser) {
    out += escape(username, Part::userPassword);
    if (hasPassword) out += ":" + escape(password, Part::userPassword);
    out += '@';
  }
  out += escapedHost();
  const auto pathText = escapedPath();
  if (!pathText.empty() && pathText.front() != '/' && !host.empty()) out += '/';
  out += pathText;
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escapedForm(fragment, rawFragment, Part::fragment);
  return out;
}

std::string TargetUrl::redactedText() const {
  if (!hasPassword) return text();
  TargetUrl copy = *this;
  copy.password = "xxxxx";
  return copy.text();
}

}  // namespace quill::site
