// decodeHead on arbitrary records: it never reads out of bounds, fails only with its two errors, and what it
// returns encodes back to exactly the bytes it read (the record up to its last declared field).

#include "qwin/errors.hpp"
#include "qwin/head.hpp"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill::qwin;
  const quill::ByteView record(data, size);
  auto fields = decodeHead(record);
  if (!fields) {
    const std::string message = fields.error().message();
    if (message != kExpectedHead && message != kHeadCutShort) std::abort();
    return 0;
  }
  auto encoded = encodeHead(*fields);
  if (!encoded || encoded->size() > size || !std::equal(encoded->begin(), encoded->end(), data)) std::abort();
  return 0;
}
