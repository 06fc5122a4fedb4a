#include "base/base64.hpp"
#include "base/ed25519.hpp"
#include "zone/fetch_zone.hpp"
#include "zone/list_floor.hpp"

#include <cstdint>
#include <optional>

namespace quill::zone {
namespace {

constexpr std::string_view kSignaturePrefix = "ed25519=";

// The index of the first key from `start` on that verifies the signature over the body. Items that do not
// decode to 32 bytes (empty ones, a leading space, not base64) are passed over without a word.
std::optional<std::int64_t> findSigningKey(std::string_view listKeys, std::int64_t start, ByteView body,
                                           ByteView signature) {
  std::int64_t index = 0;
  for (std::size_t at = 0;; ++index) {
    const std::size_t comma = listKeys.find(',', at);
    const std::string_view item = listKeys.substr(at, comma == std::string_view::npos ? comma : comma - at);
    if (index >= start) {
      auto key = decodeBase64(item);
      if (key && key->size() == 32 && ed25519Verify(*key, body, signature)) return index;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    at = comma + 1;
  }
}

}  // namespace

Result<Zone> checkZone(ByteView body, std::string_view signature, const std::filesystem::path& settingsFolder,
                       const ZoneSettings& settings) {
  if (!signature.starts_with(kSignaturePrefix)) return Error("the list of domains isn't signed");
  // A signature of the wrong length is no error here: it simply verifies under no key.
  auto signatureBytes = decodeBase64(signature.substr(kSignaturePrefix.size()));
  if (!signatureBytes) return Error("the list of domains isn't signed");

  const std::int64_t stored = readListFloor(settingsFolder);
  const std::int64_t start = stored < 0 ? 0 : stored;
  const auto match = findSigningKey(settings.listKeys, start, body, *signatureBytes);
  if (!match) return Error("the list of domains has a signature that doesn't match");

  // The floor only ever rises, and stays raised even when the body then fails to decode; a failed write
  // costs only the roll-back protection, never the list.
  if (*match > stored) writeListFloor(settingsFolder, *match);
  return decodeZone(body);
}

}  // namespace quill::zone
