#include "site/proxy/curl_transport.hpp"

#include "httpclient/curl_multi.hpp"
#include "httpclient/transfer.hpp"
#include "site/proxy/headers.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

namespace quill::site {
namespace {

using httpclient::ResponseHead;
using httpclient::Transfer;

long milliseconds(std::chrono::steady_clock::duration span) {
  return static_cast<long>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(span).count(), 1));
}

long seconds(std::chrono::steady_clock::duration span) {
  return static_cast<long>(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count(), 1));
}

// Sets up `transfer` as the proxy's transport sends `request` to the local server: HTTP/1.1 for http://,
// HTTP/2 when offered for https://, the connection limits and keep-alive, the outgoing proxy (empty: none),
// and no field that the visitor did not send beyond those the exchange needs.
void prepareProxyTransfer(Transfer& transfer, const OutgoingRequest& request, OutgoingBody body, bool https,
                          const std::string& outgoingProxy, const ProxyLimits& limits) {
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

class CurlExchange final : public ProxyExchange {
 public:
  explicit CurlExchange(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

  Task<Result<ResponseHead>> readHead() override {
    auto head = co_await transfer_->readHead();
    if (head && !head->informational()) {
      sizePiece(head->headers);
      chunked_ = lastCodingIsChunked(head->headers);
    }
    co_return head;
  }

  Task<Result<ByteView>> readBody(std::size_t most) override {
    const std::size_t size = std::min(most, pieceSize_);
    if (!piece_ || size > allocated_) {
      piece_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      allocated_ = size;
    }
    auto count = co_await transfer_->readBody({piece_.get(), size});
    if (!count) co_return count.error();
    co_return ByteView(piece_.get(), *count);
  }

  http::Headers trailers() const override { return transfer_->trailers(); }

  bool mayCarryTrailers() const override {
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(transfer_->easy(), CURLINFO_HTTP_VERSION, &version);
    return version >= CURL_HTTP_VERSION_2_0 || chunked_;
  }

  Task<Result<void>> writeBody(ByteView bytes) override { co_return co_await transfer_->writeBody(bytes); }

  Task<Result<void>> endBody() override {
    transfer_->endBody();
    co_return Result<void>{};
  }

  void cancel(Error error) override { transfer_->cancel(std::move(error)); }
  bool running() const override { return transfer_->running(); }

 private:
  // Not zero-filled, and no bigger than an answer of known length: most answers are small.
  void sizePiece(const http::Headers& headers) {
    auto declared = headers.get("Content-Length");
    if (!declared) return;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (error == std::errc() && end == declared->data() + declared->size()) {
      pieceSize_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, pieceSize_));
    }
  }

  std::shared_ptr<Transfer> transfer_;
  std::size_t pieceSize_ = 32 * 1024;
  std::unique_ptr<std::uint8_t[]> piece_;
  std::size_t allocated_ = 0;
  bool chunked_ = false;
};

class CurlTransport final : public ProxyTransport {
 public:
  CurlTransport(asio::any_io_executor executor, bool https, std::string outgoingProxy, ProxyLimits limits,
                std::size_t idleConnections)
      : multi_(httpclient::CurlMulti::create(std::move(executor),
                                             {.maxIdleConnections = static_cast<long>(idleConnections)})),
        https_(https),
        outgoingProxy_(std::move(outgoingProxy)),
        limits_(limits) {}

  ProxyTransportKind kind() const noexcept override { return ProxyTransportKind::curl; }

  Result<std::shared_ptr<ProxyExchange>> start(const OutgoingRequest& request, OutgoingBody body) override {
    auto transfer = Transfer::create(multi_);
    prepareProxyTransfer(*transfer, request, body, https_, outgoingProxy_, limits_);
    if (auto started = transfer->start(); !started) return started.error();
    return std::make_shared<CurlExchange>(std::move(transfer));
  }

 private:
  std::shared_ptr<httpclient::CurlMulti> multi_;
  bool https_;
  std::string outgoingProxy_;
  ProxyLimits limits_;
};

}  // namespace

std::unique_ptr<ProxyTransport> curlProxyTransport(asio::any_io_executor executor, bool https,
                                                   std::string outgoingProxy, ProxyLimits limits,
                                                   std::size_t idleConnections) {
  return std::make_unique<CurlTransport>(std::move(executor), https, std::move(outgoingProxy), limits,
                                         idleConnections);
}

}  // namespace quill::site
