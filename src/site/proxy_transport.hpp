#pragma once

#include "httpclient/transfer.hpp"
#include "site/proxy_rewrite.hpp"
#include "site/reverse_proxy.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quill::site {

// Whether the outgoing request carries a body, and its length when known (unknown goes chunked).
struct OutgoingBody {
  bool present = false;
  std::optional<std::uint64_t> length;
};

// Sets up `transfer` as the proxy's transport sends `request` to the local server: HTTP/1.1 for http://,
// HTTP/2 when offered for https://, the connection limits and keep-alive, the outgoing proxy (empty: none),
// and no field that the visitor did not send beyond those the exchange needs.
void prepareProxyTransfer(httpclient::Transfer& transfer, const OutgoingRequest& request, OutgoingBody body,
                          bool https, const std::string& outgoingProxy, const ProxyLimits& limits);

}  // namespace quill::site
