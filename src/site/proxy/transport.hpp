#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"
#include "httpclient/response_head.hpp"
#include "site/proxy/rewrite.hpp"
#include "site/proxy/settings.hpp"
#include "site/proxy/target_url.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quill::site {

// Whether the outgoing request carries a body, and its length when known (unknown goes chunked).
struct OutgoingBody {
  bool present = false;
  std::optional<std::uint64_t> length;
};

// One request to the local server and its answer, streamed both ways with back-pressure. One task reads the
// answer while another may write the body.
class ProxyExchange {
 public:
  virtual ~ProxyExchange() = default;

  // The next header block: informational ones first, then the final one.
  virtual Task<Result<httpclient::ResponseHead>> readHead() = 0;
  // The next piece of the answer's body, at most `most` bytes, valid until the next call; empty at the end.
  virtual Task<Result<ByteView>> readBody(std::size_t most) = 0;
  // The answer's trailers, complete once readBody has given the end.
  virtual http::Headers trailers() const = 0;
  // Whether the final answer, once its head is read, comes in a form that can end with trailers: a chunked
  // HTTP/1.1 body, or HTTP/2.
  virtual bool mayCarryTrailers() const = 0;

  // Request body bytes, taken only as fast as the server takes them; once the exchange is over they are
  // dropped and its error, if any, returned.
  virtual Task<Result<void>> writeBody(ByteView bytes) = 0;
  virtual Task<Result<void>> endBody() = 0;

  // Ends the exchange now with `error` (the caller's own reason), closing its connection.
  virtual void cancel(Error error) = 0;
  virtual bool running() const = 0;
};

// The client side towards the local server, with its pool of connections. The request goes out as
// `request` describes it: HTTP/1.1 for http:// targets, no field that the visitor did not send beyond those
// the exchange needs.
class ProxyTransport {
 public:
  virtual ~ProxyTransport() = default;
  virtual ProxyTransportKind kind() const noexcept = 0;
  virtual Result<std::shared_ptr<ProxyExchange>> start(const OutgoingRequest& request, OutgoingBody body) = 0;
};

// The transport for `target`: libcurl for https:// and for an outgoing proxy (`outgoingProxy` not empty), the
// Beast client otherwise.
ProxyTransportKind chooseProxyTransport(const TargetUrl& target, std::string_view outgoingProxy);

// The transport for `target`, reaching it through the outgoing proxy the environment names for it, if any;
// `kind` overrides the choice where that transport can serve the target.
std::unique_ptr<ProxyTransport> makeProxyTransport(asio::any_io_executor executor, const TargetUrl& target,
                                                   ProxyLimits limits, std::optional<ProxyTransportKind> kind);

}  // namespace quill::site
