#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "httpclient/trusted_roots.hpp"
#include "zone/zone.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quill::zone {

// Read once at start: QIL_TUNNEL_ZONE_URL and QIL_TUNNEL_ZONE_KEYS through envOr, with the built-in defaults.
struct ZoneSettings {
  std::string listURL;
  std::string listKeys;     // comma-separated base64 Ed25519 public keys, in index order
  std::string fallbackURL;  // tried only when listURL is exactly primaryURL
  std::string primaryURL;   // the built-in primary list URL (tests name a local one)
  std::shared_ptr<const httpclient::TrustedRoots> roots;  // null: the system's (tests name their own authority)
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);  // one fetch, redirects and body included
  static ZoneSettings fromEnvironment();
};

Result<Zone> checkZone(ByteView body, std::string_view signature, const std::filesystem::path& settingsFolder,
                       const ZoneSettings& settings);

Task<Result<Zone>> fetchZoneFrom(asio::any_io_executor executor, std::string url,
                                 std::filesystem::path settingsFolder, const ZoneSettings& settings);

Task<Result<Zone>> fetchZone(asio::any_io_executor executor, std::filesystem::path settingsFolder,
                             const ZoneSettings& settings);

}  // namespace quill::zone
