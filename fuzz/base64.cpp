// Base64 as the gateways and list servers send it (the admission's challenge, the list's signature): arbitrary
// text decodes, or fails, without reading out of bounds; what decodes is the text's own encoding once its line
// breaks are gone (but for the unchecked low bits of a last, padded quantum); the bytes decoded before a fault are
// the decoding of the text up to a quantum's end; and any bytes encode to a text that decodes back to them.

#include "base/base64.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// Whether `symbols` begins with the encoding of `bytes`, but for the last symbol before padding, whose low bits a
// decoder does not check and an encoder sets to zero.
bool beginsWithEncoding(const std::string& symbols, quill::ByteView bytes) {
  const std::string encoded = quill::encodeBase64(bytes);
  if (symbols.size() < encoded.size()) return false;
  const auto padding = encoded.find('=');
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (padding != std::string::npos && i + 1 == padding) continue;
    if (symbols[i] != encoded[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string symbols(text);
  std::erase_if(symbols, [](char c) { return c == '\r' || c == '\n'; });
  const auto partial = decodeBase64Partial(text);
  const auto whole = decodeBase64(text);
  if (whole.has_value() == partial.fault.has_value()) std::abort();
  if (whole) {
    if (*whole != partial.bytes || !beginsWithEncoding(symbols, *whole)) std::abort();
    if (encodeBase64(*whole).size() != symbols.size()) std::abort();
  } else if (!beginsWithEncoding(symbols, partial.bytes)) {
    // The bytes decoded before the fault are whole quanta from the front of the text.
    std::abort();
  }

  const Bytes bytes(data, data + size);
  auto back = decodeBase64(encodeBase64(bytes));
  if (!back || *back != bytes) std::abort();
  return 0;
}
