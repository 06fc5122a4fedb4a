#include "site/status_writer.hpp"

namespace quill::site {

void StatusWriter::writeHeader(int status) {
  // A 1xx is not the answer's status; and the writer ignores a second final status, so the log must too.
  if (!final_ && status >= 200) {
    status_ = status;
    final_ = true;
  }
  inner_.writeHeader(status);
}

// The calls below hand on the inner writer's own task rather than wrap it in one more coroutine frame; flush alone
// looks at what it gives.

Task<Result<void>> StatusWriter::write(ByteView bytes) {
  final_ = true;  // the first body bytes go out under 200 when no final status came
  return inner_.write(bytes);
}

Task<Result<void>> StatusWriter::writeFrom(http::BodySource& source, std::uint64_t offset, std::uint64_t length) {
  final_ = true;
  return inner_.writeFrom(source, offset, length);
}

bool StatusWriter::writeFromNow(http::BodySource& source, std::uint64_t offset, std::uint64_t length) {
  if (!inner_.writeFromNow(source, offset, length)) return false;
  final_ = true;
  return true;
}

Task<Result<void>> StatusWriter::flush() {
  final_ = true;
  // Only the proxy flushes, and it learns here whether its answer's header block could be sent.
  auto flushed = co_await inner_.flush();
  if (!flushed && flushed.error().is(ErrorKind::unsent)) {
    final_ = false;
    status_ = 502;
  }
  co_return flushed;
}

void StatusWriter::abandon() {
  abandoned_ = true;
  inner_.abandon();
}

}  // namespace quill::site
