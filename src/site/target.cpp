#include "site/target.hpp"

#include "base/quote.hpp"
#include "platform/absolute_path.hpp"
#include "platform/confined_folder.hpp"
#include "site/folder/folder.hpp"
#include "site/proxy/reverse_proxy.hpp"
#include "site/proxy/target_url.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace quill::site {
namespace {

bool isPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The address parsed as a URL with a non-empty host part.
std::optional<TargetUrl> parsedAddress(std::string_view text) {
  auto parsed = parseTargetUrl(text);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Result<Site> target(asio::any_io_executor executor, std::string_view text) {
  std::string address(text);
  if (isPort(address)) address = "http://127.0.0.1:" + address;

  if (address.starts_with("http://") || address.starts_with("https://")) {
    auto url = parsedAddress(address);
    if (!url) return Error(quoted(address) + " isn't an address like http://localhost:8080");
    auto description = url->redactedText();
    return Site{reverseProxy(std::move(executor), std::move(*url)), std::move(description)};
  }

  auto root = platform::ConfinedFolder::open(address);
  if (!root) return Error(quoted(address) + " is neither a port, an address like http://localhost:8080, nor a folder");
  return Site{std::make_shared<Folder>(std::move(*root)), "the folder " + platform::absolutePath(address).value_or("")};
}

}  // namespace quill::site
