/*
 * Turns a kept visit back into a request the site handler can serve, and gives its answer a writer
 * that discards the bytes and only watches the deadline.
 */
#include "monitor/replay.hpp"

#include <algorithm>
#include <cstring>

namespace quill::monitor {

ReplayRequest::ReplayRequest(const Visit& visit, asio::any_io_executor executor)
    : body_(visit.requestBody.bytes), cancellation_(CancelContext::root(std::move(executor))) {
  method = visit.method;
  scheme = visit.scheme;
  authority = visit.authority;
  escapedPath = visit.escapedPath;
  path = visit.path;
  query = visit.query;
  hasQuery = visit.hasQuery;
  remoteAddress = visit.remoteAddress;
  for (std::size_t i = 0; i < visit.requestFields.size(); ++i) {
    const auto [name, value] = visit.requestFields[i];
    if (isSecretField(name) || http::equalsIgnoringCase(name, "content-length")) continue;
    headers.add(name, value);
  }
  // The length is that of the kept body, which may be shorter than the original. A visit that had
  // no body gets no such field.
  if (!body_.empty() || visit.bytesIn > 0) headers.add("content-length", std::to_string(body_.size()));
  contentLength = body_.size();
}

// Gives the body piece by piece, then 0 at its end: 10 bytes read into a buffer of 4 come as 4, 4,
// 2, 0.
Task<Result<std::size_t>> ReplayRequest::readBody(std::span<std::uint8_t> into) {
  const std::size_t n = std::min(into.size(), body_.size() - offset_);
  if (n > 0) std::memcpy(into.data(), body_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

Result<void> ReplayWriter::inTime() const {
  if (std::chrono::steady_clock::now() > deadline_) return Error("replay: the answer took too long", ErrorKind::timeout);
  return {};
}

Task<Result<void>> ReplayWriter::write(ByteView) { co_return inTime(); }

Task<Result<void>> ReplayWriter::flush() { co_return inTime(); }

}  // namespace quill::monitor
