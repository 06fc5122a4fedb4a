#include "zone/fetch_zone.hpp"

#include "base/defaults.hpp"
#include "base/quote.hpp"
#include "httpclient/get.hpp"

#include <curl/curl.h>

#include <memory>

namespace quill::zone {
namespace {

constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

// Only a URL that the client's own parser accepts, and only over HTTP(S), becomes a request: curl would
// also read file:// and others. The error names the URL.
Result<void> checkListURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return Error("parse " + quill::quoted(url) + ": out of memory");
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return Error("parse " + quill::quoted(url) + ": " + curl_url_strerror(code));
  }
  char* schemeText = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &schemeText, 0);  // lower case
  const std::unique_ptr<char, TextFree> scheme(schemeText);
  const std::string_view name = scheme ? scheme.get() : "";
  if (name != "https" && name != "http") {
    return Error("Get " + quill::quoted(url) + ": unsupported protocol scheme " + quill::quoted(name));
  }
  return {};
}

}  // namespace

Task<Result<Zone>> fetchZoneFrom(asio::any_io_executor executor, std::string url,
                                 std::filesystem::path settingsFolder, const ZoneSettings& settings) {
  if (auto valid = checkListURL(url); !valid) co_return valid.error();
  httpclient::GetRequest request;
  request.url = std::move(url);
  request.userAgent = std::string(kUserAgent);
  request.timeout = settings.timeout;
  request.maxRedirects = 10;
  request.bodyLimit = kBodyLimit;
  request.acceptGzip = true;
  request.roots = settings.roots;
  auto response = co_await httpclient::get(std::move(executor), std::move(request));
  if (!response) co_return response.error();
  // The body has been read (up to the limit) before the status counts.
  if (response->status != 200) co_return Error("the list of domains answered " + std::to_string(response->status));
  const auto signature = response->headers.get("Qil-Signature");
  co_return checkZone(response->body, signature.value_or(std::string_view()), settingsFolder, settings);
}

Task<Result<Zone>> fetchZone(asio::any_io_executor executor, std::filesystem::path settingsFolder,
                             const ZoneSettings& settings) {
  auto primary = co_await fetchZoneFrom(executor, settings.listURL, settingsFolder, settings);
  if (primary || settings.fallbackURL.empty() || settings.listURL != settings.primaryURL) co_return primary;
  auto fallback = co_await fetchZoneFrom(executor, settings.fallbackURL, settingsFolder, settings);
  // When both fail, the primary's error is the one worth showing.
  if (fallback) co_return fallback;
  co_return primary;
}

}  // namespace quill::zone
