/*
 * Copies a source's bytes into the answer through one reused buffer of at most 64 KiB, awaiting
 * each write before the next read: 150000 bytes go as 65536, 65536 and 18928.
 */
#include "http/response_writer.hpp"

#include <algorithm>
#include <vector>

namespace quill::http {

Task<Result<void>> ResponseWriter::writeFrom(BodySource& source, std::uint64_t offset, std::uint64_t length) {
  constexpr std::uint64_t kPiece = 64 * 1024;
  // With a length of zero the buffer is empty and the loop never runs.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, kPiece)));
  while (length > 0) {
    const auto piece = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size())));
    if (auto read = source.read(offset, piece); !read) co_return read.error();
    if (auto written = co_await write(piece); !written) co_return written;
    offset += piece.size();
    length -= piece.size();
  }
  co_return Result<void>{};
}

}  // namespace quill::http
