/*
 * Signs list bodies with ed25519 keys derived from fixed seeds, so keys and signatures are the
 * same in every run.
 */
#include "support/zone_list_signer.hpp"

#include "base/base64.hpp"

#include <array>
#include <stdexcept>

namespace quill::test {

ZoneListSigner::ZoneListSigner(int keyCount) {
  for (int i = 0; i < keyCount; ++i) {
    std::array<std::uint8_t, 32> seed{};
    // Key 0 comes from 32 bytes of 0x51, key 1 from 32 of 0x52, so the keys differ.
    seed.fill(static_cast<std::uint8_t>(0x51 + i));
    auto key = ed25519FromSeed(seed);
    if (!key) throw std::runtime_error(key.error().message());
    keys_.push_back(std::move(*key));
  }
}

std::string ZoneListSigner::keysSetting() const {
  std::string setting;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (i > 0) setting += ',';
    setting += encodeBase64(keys_[i].publicKey());
  }
  return setting;
}

std::string ZoneListSigner::publicKeyText(int index) const { return encodeBase64(keys_.at(index).publicKey()); }

std::string ZoneListSigner::signatureHeader(int index, ByteView body) const {
  // An index outside the key list makes at() throw std::out_of_range.
  return "ed25519=" + encodeBase64(ed25519Sign(keys_.at(index), body));
}

}  // namespace quill::test
