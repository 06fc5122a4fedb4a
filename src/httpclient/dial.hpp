#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace quill::httpclient {

using namespace std::chrono_literals;

struct DialLimits {
  std::chrono::steady_clock::duration connect = 30s;  // name resolution included
  std::chrono::seconds keepAlive = 30s;               // TCP keep-alive: first probe and the probes after it
  // When the server's name gives addresses of both families, the second family is tried this long after the
  // first unless the first has failed already.
  std::chrono::steady_clock::duration otherFamilyDelay = 200ms;
};

// The addresses to try for `host` (a name, an IPv4 address, or an IPv6 address without brackets): the address
// itself, loopback for "localhost" and names under it without asking the resolver, or the resolver's answer.
Task<Result<std::vector<asio::ip::tcp::endpoint>>> addressesOf(asio::any_io_executor executor,
                                                                const std::string& host, std::uint16_t port);

// A TCP connection to `host` and `port` within `limits.connect`, with no-delay and keep-alive set, on a socket
// that child processes do not inherit. Within one address family the addresses are tried in turn, each
// given half of the time left while another follows; the other family joins after `otherFamilyDelay`, and
// the first connection made wins.
Task<Result<asio::ip::tcp::socket>> dialTcp(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                            DialLimits limits);

}  // namespace quill::httpclient
