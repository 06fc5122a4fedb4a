#pragma once

#include "base/bytes.hpp"
#include "base/ed25519.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quill::test {

// List-signing keys made from fixed seeds, standing in for the list servers' signing side.
class ZoneListSigner {
 public:
  explicit ZoneListSigner(int keyCount = 3);

  // The public keys in base64, joined by "," as the keys setting takes them.
  std::string keysSetting() const;
  std::string publicKeyText(int index) const;
  // "ed25519=" and the base64 signature of the key at `index` over the exact body bytes.
  std::string signatureHeader(int index, ByteView body) const;
  std::string signatureHeader(int index, std::string_view body) const { return signatureHeader(index, asBytes(body)); }

 private:
  std::vector<Ed25519Key> keys_;
};

}  // namespace quill::test
