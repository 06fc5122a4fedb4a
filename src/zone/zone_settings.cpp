/*
 * Builds the zone settings, keeping the built-in primary URL beside the list URL so that a
 * differing override switches the fallback off.
 */
#include "base/defaults.hpp"
#include "base/env.hpp"
#include "zone/fetch_zone.hpp"

namespace quill::zone {

ZoneSettings ZoneSettings::fromEnvironment() {
  ZoneSettings settings;
  settings.listURL = envOr("QIL_TUNNEL_ZONE_URL", kPrimaryListURL);
  settings.listKeys = envOr("QIL_TUNNEL_ZONE_KEYS", kListKeys);
  settings.primaryURL = std::string(kPrimaryListURL);
  settings.fallbackURL = std::string(kFallbackListURL);
  return settings;
}

}  // namespace quill::zone
