#include "httpclient/get.hpp"

#include "base/quote.hpp"
#include "httpclient/curl_multi.hpp"
#include "httpclient/proxy_environment.hpp"
#include "httpclient/transfer.hpp"

#include <algorithm>
#include <array>

namespace quill::httpclient {
namespace {

Result<void> checkURL(const std::string& url) {
  CURLU* parsed = curl_url();
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return Error("parse " + quill::quoted(url) + ": " + curl_url_strerror(code));
  return {};
}

}  // namespace

Task<Result<GetResponse>> get(asio::any_io_executor executor, GetRequest request) {
  if (auto valid = checkURL(request.url); !valid) co_return valid.error();

  // Each fetch has its own client; its pool goes with it.
  auto transfer = Transfer::create(CurlMulti::create(executor, {}, std::move(request.roots)));
  CURL* easy = transfer->easy();
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, request.maxRedirects);
  // A redirect may only lead to another HTTP(S) address, never to FTP or a local file.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!request.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request.userAgent.c_str());
  // curl decodes what it offered, so the body limit applies to the decoded bytes.
  if (request.acceptGzip) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  const std::string proxy = proxyFromEnvironment(request.url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" goes direct, whatever curl would read itself
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (auto started = transfer->start(); !started) co_return started.error();

  GetResponse response;
  std::array<std::uint8_t, 16 * 1024> piece;
  while (response.body.size() < request.bodyLimit) {
    const std::size_t room = std::min(piece.size(), request.bodyLimit - response.body.size());
    auto count = co_await transfer->readBody(std::span(piece).first(room));
    if (!count) co_return count.error();
    if (*count == 0) break;
    response.body.insert(response.body.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*count));
  }
  // Cut at the limit: the rest is not read, and that is no error.
  transfer->cancel(Error("body limit reached"));

  auto head = transfer->lastFinalHead();
  if (!head) co_return Error("the server ended the exchange without an answer");
  response.status = head->status;
  response.headers = std::move(head->headers);
  co_return response;
}

}  // namespace quill::httpclient
