#pragma once

#include "base/bytes.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quill::noise {

// Key material that wipes itself when destroyed, copies included (OPENSSL_cleanse is not optimised away).
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { OPENSSL_cleanse(bytes.data(), N); }

  ByteView view() const { return bytes; }
};

}  // namespace quill::noise
