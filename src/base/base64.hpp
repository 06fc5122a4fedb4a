#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quill {

// Standard alphabet with padding.
std::string encodeBase64(ByteView bytes);

// The outcome of a decoding that may stop at a fault: the bytes decoded before it stay available,
// since admission counts them even when the text goes on with garbage.
struct Base64Decoding {
  Bytes bytes;
  std::optional<Error> fault;
};

// Line breaks (CR, LF) anywhere in the text are skipped. Trailing bits of the last quantum are not checked.
Base64Decoding decodeBase64Partial(std::string_view text);

// The bytes, or the decoder's error when the text is not valid base64.
Result<Bytes> decodeBase64(std::string_view text);

}  // namespace quill
