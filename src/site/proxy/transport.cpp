#include "site/proxy/transport.hpp"

#include "httpclient/proxy_environment.hpp"
#include "site/proxy/beast_transport.hpp"
#include "site/proxy/curl_transport.hpp"

namespace quill::site {
namespace {

// Kept open to the local server for reuse: under many concurrent requests, the others close when their answer
// is done, and new ones are opened.
constexpr std::size_t kIdleConnections = 2;

}  // namespace

ProxyTransportKind chooseProxyTransport(const TargetUrl& target, std::string_view outgoingProxy) {
  if (target.scheme != "http" || !outgoingProxy.empty()) return ProxyTransportKind::curl;
  return ProxyTransportKind::beast;
}

std::unique_ptr<ProxyTransport> makeProxyTransport(asio::any_io_executor executor, const TargetUrl& target,
                                                   ProxyLimits limits, std::optional<ProxyTransportKind> kind) {
  // Every request goes to the same server, so the environment's choice of proxy is made once.
  std::string outgoingProxy = httpclient::proxyFromEnvironment(target.text());
  const auto chosen = chooseProxyTransport(target, outgoingProxy);
  if (chosen == ProxyTransportKind::beast && kind.value_or(chosen) == ProxyTransportKind::beast) {
    return beastProxyTransport(std::move(executor), target, limits, kIdleConnections);
  }
  return curlProxyTransport(std::move(executor), target.scheme == "https", std::move(outgoingProxy), limits,
                            kIdleConnections);
}

}  // namespace quill::site
