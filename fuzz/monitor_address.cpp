// QIL_TUNNEL_INSPECT's value and the Host check of the monitor's pages.
//
// Input: a line with the variable's value, then a line with a Host field's value.
// A value that parses is one of the four loopback forms with a port from 0 to 65535, and binds a loopback address
// only; a Host that counts as the monitor's own is its loopback name or "localhost", with exactly its port.

#include "http/headers.hpp"
#include "monitor/address.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view value = input.substr(0, newline);
  const std::string_view host = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const auto parsed = monitor::parseAddress(value);
  if (!parsed) {
    if (!parsed.error().message().starts_with("QIL_TUNNEL_INSPECT=")) std::abort();
  } else {
    if (parsed->ip != "127.0.0.1" && parsed->ip != "::1") std::abort();
    const std::string port = std::to_string(parsed->port);
    const auto colon = value.rfind(':');
    const std::string_view written = colon == std::string_view::npos ? value : value.substr(colon + 1);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), number);
    if (error != std::errc() || end != written.data() + written.size() || number != parsed->port) std::abort();
    if (colon != std::string_view::npos) {
      const std::string_view name = value.substr(0, colon);
      const bool loopback = name == "127.0.0.1" || name == "[::1]" || http::equalsIgnoringCase(name, "localhost");
      if (!loopback) std::abort();
      if ((name == "[::1]") != (parsed->ip == "::1")) std::abort();
    }
  }

  for (const monitor::Address bound : {monitor::Address{"127.0.0.1", 4040}, monitor::Address{"::1", 0}}) {
    if (!monitor::isOwnHost(host, bound)) continue;
    const std::string port = ":" + std::to_string(bound.port);
    if (!host.ends_with(port)) std::abort();
    const std::string_view name = host.substr(0, host.size() - port.size());
    const bool own = http::equalsIgnoringCase(name, "localhost") || name == (bound.ip == "::1" ? "[::1]" : "127.0.0.1");
    if (!own) std::abort();
  }
  return 0;
}
