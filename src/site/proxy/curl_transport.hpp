#pragma once

#include "site/proxy/transport.hpp"

#include <memory>
#include <string>

namespace quill::site {

// The transport on libcurl's multi interface: HTTP/2 when offered for https://, the outgoing proxy
// `outgoingProxy` (empty: none), and a pool of at most `idleConnections` idle connections.
std::unique_ptr<ProxyTransport> curlProxyTransport(asio::any_io_executor executor, bool https,
                                                   std::string outgoingProxy, ProxyLimits limits,
                                                   std::size_t idleConnections);

}  // namespace quill::site
