#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "qwin/records.hpp"

#include <string>
#include <vector>

namespace quill::qwin {

struct Field {
  std::string name;   // arbitrary bytes, up to 65535
  std::string value;  // arbitrary bytes, up to 65535
  friend bool operator==(const Field&, const Field&) = default;
};
using Fields = std::vector<Field>;

// HEAD bytes, or "qwin: field too long".
Result<Bytes> encodeHead(const Fields& fields);
// The fields of a HEAD record, or "qwin: expected HEAD" / "qwin: HEAD cut short". No Asio: fuzzed directly.
Result<Fields> decodeHead(ByteView record);

// HEAD then END, one flush.
Task<Result<void>> writeHead(Records& records, const Fields& fields);
// A HEAD and END answer, an error of kind `refused` whose message is the reason, or another error.
Task<Result<Fields>> answer(Records& records, std::chrono::steady_clock::duration timeout = Limits{}.answer);

}  // namespace quill::qwin
