#include "site/proxy_transport.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quill::site {
namespace {

long milliseconds(std::chrono::steady_clock::duration span) {
  return static_cast<long>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(span).count(), 1));
}

long seconds(std::chrono::steady_clock::duration span) {
  return static_cast<long>(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count(), 1));
}

}  // namespace

void prepareProxyTransfer(httpclient::Transfer& transfer, const OutgoingRequest& request, OutgoingBody body,
                          bool https, const std::string& outgoingProxy, const ProxyLimits& limits) {
  CURL* easy = transfer.easy();
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // The request line carries the target exactly as rewritten; the URL only serves an outgoing proxy.
  curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, request.target.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);

  // curl counts its connect time-out over the TLS handshake too, so https targets get both limits in one.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   milliseconds(https ? limits.connect + limits.tlsHandshake : limits.connect));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, seconds(limits.keepAlive));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, seconds(limits.keepAlive));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, seconds(limits.idleConnection));
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, milliseconds(limits.expectContinue));
  transfer.limitResponseHeaderWait(limits.responseHeaders);

  curl_easy_setopt(easy, CURLOPT_PROXY, outgoingProxy.c_str());  // "" goes direct, whatever curl would read itself
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (body.present) transfer.streamRequestBody(body.length);
    if (request.method != "GET" || body.present) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  std::vector<std::string> lines;
  lines.reserve(request.headers.size() + 3);
  lines.push_back("Host: " + request.host);
  for (const auto& field : request.headers) {
    // An empty User-Agent is not sent at all; other empty fields need curl's "Name;" form.
    if (field.value.empty()) {
      if (!http::equalsIgnoringCase(field.name, "User-Agent")) lines.push_back(field.name + ";");
    } else {
      lines.push_back(field.name + ": " + field.value);
    }
  }
  // "Name:" stops curl adding a field of its own that the visitor did not send.
  if (!request.headers.has("Accept")) lines.emplace_back("Accept:");
  if (!request.headers.has("Expect")) lines.emplace_back("Expect:");
  transfer.setHeaderLines(lines);
}

}  // namespace quill::site
