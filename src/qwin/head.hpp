#pragma once

// The HEAD control record's fields and their encoding. No Asio here: the decoder is fuzzed directly.

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <string>
#include <vector>

namespace quill::qwin {

struct Field {
  std::string name;   // arbitrary bytes, up to 65535
  std::string value;  // arbitrary bytes, up to 65535
  friend bool operator==(const Field&, const Field&) = default;
};
using Fields = std::vector<Field>;

// HEAD bytes, or "qwin: field too long" (or "qwin: too many fields" past the 16-bit count).
Result<Bytes> encodeHead(const Fields& fields);
// The fields of a HEAD record, or "qwin: expected HEAD" / "qwin: HEAD cut short". Bytes after the last
// declared field are ignored.
Result<Fields> decodeHead(ByteView record);

}  // namespace quill::qwin
