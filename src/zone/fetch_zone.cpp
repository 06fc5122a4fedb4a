#include "zone/fetch_zone.hpp"

#include "base/defaults.hpp"
#include "base/quote.hpp"
#include "httpclient/get.hpp"

#include <boost/url/parse.hpp>

namespace quill::zone {
namespace {

constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

// Only a URL the parser accepts, and only over HTTP(S), becomes a request; the error names the URL.
Result<void> checkListURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("parse " + quill::quoted(url) + ": not a valid URL (" + parsed.error().message() + ")");
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) {
    return Error("Get " + quill::quoted(url) + ": unsupported protocol scheme " + quill::quoted(std::string(parsed->scheme())));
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
  request.caFile = settings.caFile;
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
