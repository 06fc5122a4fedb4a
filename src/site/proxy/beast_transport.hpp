#pragma once

#include "httpclient/http1_exchange.hpp"
#include "site/proxy/transport.hpp"

#include <memory>

namespace quill::site {

// The request as the Beast client sends it, laid out as curl lays it out, so that the local server sees the
// same request whichever transport sends it: the request line, Host, "Transfer-Encoding: chunked" for a body
// of unknown length, the visitor's fields in their order (an empty one as "Name:", an empty User-Agent and a
// blank one not at all), then Content-Length for a body of known length. A body of known length that is not
// empty waits for "100 Continue" when the visitor's Expect asks for it, as curl reads that field.
httpclient::Http1Request http1Request(const OutgoingRequest& request, OutgoingBody body);

// The transport on the Beast client, for an http:// target reached directly; at most `idleConnections`
// connections are kept.
std::unique_ptr<ProxyTransport> beastProxyTransport(asio::any_io_executor executor, const TargetUrl& target,
                                                    ProxyLimits limits, std::size_t idleConnections);

}  // namespace quill::site
