/*
 * Sends and receives a head as two records: the encoded fields, then a single kEnd byte. writeHead
 * flushes after both; answer reads them back and also recognises a refusal.
 */
#include "qwin/control_records.hpp"

#include "qwin/errors.hpp"
#include "qwin/wire.hpp"

#include <array>

namespace quill::qwin {

Task<Result<void>> writeHead(Records& records, const Fields& fields) {
  auto head = encodeHead(fields);
  // A head that cannot be encoded fails here, before any record is written.
  if (!head) co_return head.error();
  if (auto written = co_await records.write(*head); !written) co_return written;
  static constexpr std::array<std::uint8_t, 1> end{kEnd};
  if (auto written = co_await records.write(end); !written) co_return written;
  co_return co_await records.flush();
}

Task<Result<Fields>> answer(Records& records, std::chrono::steady_clock::duration timeout) {
  auto first = co_await records.read(timeout);
  if (!first) co_return first.error();
  // A REFUSE counts only in place of the answer's first record.
  if (!first->empty() && (*first)[0] == kRefuse) {
    co_return Error(std::string(asText(ByteView(*first).subspan(1))), ErrorKind::refused);
  }
  auto fields = decodeHead(*first);
  if (!fields) co_return fields.error();
  // The timeout starts afresh for this read, so with 5 seconds the whole answer may take nearly
  // 10.
  auto second = co_await records.read(timeout);
  if (!second) co_return second.error();
  if (second->size() != 1 || (*second)[0] != kEnd) co_return Error(std::string(kExpectedEnd));
  co_return std::move(*fields);
}

}  // namespace quill::qwin
