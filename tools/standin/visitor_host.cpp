/*
 * Turns an authority into a bare host name, cutting the port first because the suffix test needs
 * the name at the very end.
 */
#include "standin/visitor_host.hpp"

#include <algorithm>
#include <cctype>

namespace quill::standin {

std::string visitorHost(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // Brackets stay: "[::1]:8080" gives "[::1]".
    if (auto close = host.find(']'); close != std::string_view::npos) host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos && host.find(':', colon + 1) == host.npos) {
    // Reached only with a single colon, so an unbracketed "::1" stays whole.
    host = host.substr(0, colon);
  }
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view kLocal = ".localhost";
  // The strict size test leaves a lone ".localhost" as it is, not empty.
  if (lower.size() > kLocal.size() && lower.ends_with(kLocal)) lower.resize(lower.size() - kLocal.size());
  return lower;
}

}  // namespace quill::standin
