#include "monitor/address.hpp"

#include "base/env.hpp"
#include "base/quote.hpp"
#include "http/headers.hpp"

#include <charconv>

namespace quill::monitor {
namespace {

constexpr std::string_view kForms = "use PORT, 127.0.0.1:PORT, localhost:PORT or [::1]:PORT";

Error invalid(std::string_view text, std::string_view why) {
  std::string message(kMonitorVariable);
  message += '=';
  message += quoted(text);
  message += ' ';
  message += why;
  message += ": ";
  message += kForms;
  return Error(std::move(message));
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<Address> parseAddress(std::string_view text) {
  std::string_view host;
  std::string_view port = text;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = parsePort(port);
  if (!number) return invalid(text, "has no port from 0 to 65535");
  if (host.empty() && port.size() == text.size()) return Address{"127.0.0.1", *number};
  // Only the loopback names: anything else would show the visits to the network, or to whatever a name
  // resolves to on the day.
  if (host == "127.0.0.1" || http::equalsIgnoringCase(host, "localhost")) return Address{"127.0.0.1", *number};
  if (host == "[::1]") return Address{"::1", *number};
  return invalid(text, "isn't a loopback address");
}

Result<std::optional<Address>> addressFromEnvironment() {
  const std::string value = envOr(kMonitorVariable, "");
  if (value.empty()) return std::optional<Address>();
  auto parsed = parseAddress(value);
  if (!parsed) return parsed.error();
  return std::optional<Address>(*parsed);
}

bool isOwnHost(std::string_view host, const Address& bound) {
  const std::string port = ":" + std::to_string(bound.port);
  if (!host.ends_with(port)) return false;
  const auto name = host.substr(0, host.size() - port.size());
  if (http::equalsIgnoringCase(name, "localhost")) return true;
  return bound.ip == "::1" ? name == "[::1]" : name == bound.ip;
}

}  // namespace quill::monitor
