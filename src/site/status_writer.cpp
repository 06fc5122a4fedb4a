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

Task<Result<void>> StatusWriter::write(ByteView bytes) {
  final_ = true;  // the first body bytes go out under 200 when no final status came
  co_return co_await inner_.write(bytes);
}

Task<Result<void>> StatusWriter::flush() {
  final_ = true;
  co_return co_await inner_.flush();
}

void StatusWriter::abort() {
  aborted_ = true;
  inner_.abort();
}

}  // namespace quill::site
