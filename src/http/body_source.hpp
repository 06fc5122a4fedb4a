#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <span>

namespace quill::http {

// Answer bytes that the writer reads itself, when the peer can take them: an open file, typically. The
// server reads them straight into its outgoing frames, so they pass through no buffer of the handler's and
// none of the stream's.
class BodySource {
 public:
  virtual ~BodySource() = default;

  // Fills `into` whole with the bytes from `offset` on, or fails.
  virtual Result<void> read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
};

}  // namespace quill::http
