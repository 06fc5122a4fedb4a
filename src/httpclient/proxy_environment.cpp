/*
 * Picks the proxy URL for one request, or an empty string for a direct connection. The environment
 * values are read first and passed as plain strings to the chooser, which splits the URL with
 * libcurl, selects a proxy by scheme, lets loopback hosts go direct and then walks the exemption
 * list until an entry matches. Host and entries are lower-cased before they meet, and literal
 * addresses are compared as bytes, so different spellings of one address still match. No state is
 * kept here between calls.
 */
#include "httpclient/proxy_environment.hpp"

#include "base/asio.hpp"
#include "base/env.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quill::httpclient {
namespace {

using Address = std::vector<std::uint8_t>;  // 4 or 16 bytes

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Gives nullopt for a host name too; callers rely on that to tell names from literal addresses.
std::optional<Address> parseAddress(std::string_view text) {
  // A zone ("fe80::1%eth0") names no address of its own here.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(text, error);
  if (error) return std::nullopt;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return Address(bytes.begin(), bytes.end());
  }
  const auto bytes = address.to_v6().to_bytes();
  return Address(bytes.begin(), bytes.end());
}

// IPv4 addresses in IPv6 form compare as IPv4.
Address unmapped(const Address& address) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.size() == 16 && std::memcmp(address.data(), kMappedPrefix, 12) == 0) {
    return Address(address.begin() + 12, address.end());
  }
  return address;
}

bool isLoopback(const Address& raw) {
  const Address address = unmapped(raw);
  if (address.size() == 4) return address[0] == 127;
  static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // An address that is not 4 bytes long here has 16, so the comparison stays in bounds.
  return std::memcmp(address.data(), kLoopback6, 16) == 0;
}

bool inNetwork(const Address& raw, const Address& networkRaw, int prefix) {
  const Address address = unmapped(raw);
  const Address network = unmapped(networkRaw);
  if (address.size() != network.size()) return false;
  for (std::size_t i = 0; i < address.size() && prefix > 0; ++i, prefix -= 8) {
    // The cast drops what was shifted above the low byte: with 4 bits left, 0xff0 becomes 0xf0.
    const std::uint8_t mask = prefix >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - prefix));
    if ((address[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

// "host:port" or "[v6]:port" into its parts; nullopt when there is no port part.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    // In "[::1]" the last colon lies inside the brackets, so there is no port part.
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // A second colon without brackets means a bare IPv6 address such as "fe80::1", whose last
    // group must not be taken for a port.
    return std::nullopt;
  }
  return std::make_pair(host, text.substr(colon + 1));
}

// Whether one NO_PROXY entry exempts the host (lower case, no brackets) on `port`.
bool exempts(std::string_view entry, const std::string& host, const std::optional<Address>& hostAddress,
             std::string_view port) {
  // An entry with a slash is settled in this branch: the port plays no part, and a host given by
  // name does not match, as it is not resolved here.
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = parseAddress(entry.substr(0, slash));
    const std::string bits(entry.substr(slash + 1));
    if (!network || bits.empty() || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    const int prefix = std::stoi(bits);
    if (prefix > static_cast<int>(network->size() * 8)) return false;
    return hostAddress && inNetwork(*hostAddress, *network, prefix);
  }
  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (auto parts = splitHostPort(entry)) {
    entryHost = parts->first;
    entryPort = parts->second;
    if (entryHost.empty()) return false;
  }
  // An entry without a port covers them all. The comparison is textual, against a port the caller
  // fills in from the scheme when the URL has none.
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto address = parseAddress(entryHost)) return hostAddress && unmapped(*address) == unmapped(*hostAddress);
  // "*.example.com" becomes ".example.com", which covers subdomains only.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.empty()) return false;
  // "example.com" covers the domain and its subdomains; ".example.com" only the subdomains.
  const bool matchesItself = entryHost.front() != '.';
  // The leading dot keeps "notexample.com" from matching "example.com".
  const std::string suffix = matchesItself ? "." + std::string(entryHost) : std::string(entryHost);
  return host.ends_with(suffix) || (matchesItself && host == entryHost);
}

// Copies curl's string so that it can be freed here; a part that cannot be read comes back empty.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string chooseProxy(std::string_view url, std::string_view httpProxy, std::string_view httpsProxy,
                        std::string_view noProxy) {
  CURLU* parsed = curl_url();
  const std::string text(url);
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(parsed);
    return {};
  }
  const std::string scheme = lower(part(parsed, CURLUPART_SCHEME));
  std::string host = lower(part(parsed, CURLUPART_HOST));
  const std::string port = part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(parsed);

  std::string_view proxy = scheme == "https" ? httpsProxy : scheme == "http" ? httpProxy : std::string_view{};
  if (proxy.empty()) return {};
  // libcurl gives an IPv6 host with its brackets, which parseAddress would reject.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto hostAddress = parseAddress(host);
  if (host == "localhost" || (hostAddress && isLoopback(*hostAddress))) return {};

  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string entry = lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {};
    if (exempts(entry, host, hostAddress, port)) return {};
  }
  // A bare "host:port" is taken as an HTTP proxy.
  if (proxy.find("://") == std::string_view::npos) return "http://" + std::string(proxy);
  return std::string(proxy);
}

std::string proxyFromEnvironment(std::string_view url) {
  const auto either = [](const char* upper, const char* lowerCase) {
    std::string value = envOr(upper, "");
    // A variable set to the empty string counts as unset, so the lower-case one is still tried.
    return value.empty() ? envOr(lowerCase, "") : value;
  };
  return chooseProxy(url, either("HTTP_PROXY", "http_proxy"), either("HTTPS_PROXY", "https_proxy"),
                     either("NO_PROXY", "no_proxy"));
}

}  // namespace quill::httpclient
