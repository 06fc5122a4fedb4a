#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::monitor {

// Where the monitor listens: always a loopback address, since its pages show every visit in full.
struct Address {
  std::string ip;      // "127.0.0.1" or "::1", what is bound
  std::uint16_t port = 0;  // 0 lets the system choose; the start-up line names the port bound
};

// QIL_TUNNEL_INSPECT's value: "PORT", "127.0.0.1:PORT", "localhost:PORT" or "[::1]:PORT". Any other
// address (0.0.0.0, a LAN address, a host name) is an error naming the value and why.
Result<Address> parseAddress(std::string_view text);

// QIL_TUNNEL_INSPECT, read once: nothing when it is unset or empty (the monitor is off).
Result<std::optional<Address>> addressFromEnvironment();

inline constexpr const char* kMonitorVariable = "QIL_TUNNEL_INSPECT";

// The Host values a request to `ip` and `port` may carry: its own address and "localhost" with the port.
bool isOwnHost(std::string_view host, const Address& bound);

}  // namespace quill::monitor
