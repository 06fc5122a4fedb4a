/*
 * Runs an HTTP handler without a network. TestRequest splits a target into path and query and
 * hands out the body in pieces, RecordingWriter notes what the handler sends, and serveOnce drives
 * the event loop until the handler returns. The final status and headers are fixed in sendFinal,
 * which writeHeader, write, flush and finish share, so the first of them to arrive decides.
 */
#include "support/site_exchange.hpp"

#include "base/hex.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace quill::test {

std::string decodedPath(std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // Both digits must exist, so a trailing "%4" is copied as it stands. In "a%20b" the digits 2
    // and 0 give 32, a space, and the index skips past them.
    if (escaped[i] == '%' && i + 2 < escaped.size() && hexDigitValue(escaped[i + 1]) >= 0 && hexDigitValue(escaped[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(escaped[i + 1]) * 16 + hexDigitValue(escaped[i + 2]));
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

TestRequest::TestRequest(asio::any_io_executor executor, std::string method_, std::string target,
                         http::Headers headers_, std::string body)
    : context_(CancelContext::root(executor)), body_(std::move(body)) {
  method = std::move(method_);
  scheme = "https";
  authority = "example.qil";
  const auto question = target.find('?');
  // Only the first '?' splits: "/a?b?c" has the query "b?c", and "/a?" has an empty query with
  // hasQuery set.
  escapedPath = target.substr(0, question);
  path = decodedPath(escapedPath);
  if (question != std::string::npos) {
    hasQuery = true;
    query = target.substr(question + 1);
  }
  remoteAddress = "192.0.2.7:44321";
  headers = std::move(headers_);
  if (!body_.empty()) contentLength = body_.size();
}

Task<Result<std::size_t>> TestRequest::readBody(std::span<std::uint8_t> into) {
  if (context_->cancelled()) co_return Error("the stream was reset", ErrorKind::closed);
  // With a large enough buffer, a body of 40000 bytes comes as 16384, 16384 and 7232, then 0 for
  // its end.
  const std::size_t n = std::min({into.size(), bodyPiece, body_.size() - bodyRead_});
  std::memcpy(into.data(), body_.data() + bodyRead_, n);
  bodyRead_ += n;
  co_return n;
}

void RecordingWriter::sendFinal(int code) {
  if (status != 0) return;
  status = code;
  sentHeaders = header_;
}

void RecordingWriter::writeHeader(int code) {
  if (code >= 100 && code < 200) {
    // An interim status after the final one is dropped.
    if (status == 0) interim.push_back(code);
    return;
  }
  sendFinal(code);
}

Task<Result<void>> RecordingWriter::write(ByteView bytes) {
  sendFinal(200);
  // Counted before the checks below, so failed writes are included.
  ++writes;
  largestWrite = std::max(largestWrite, bytes.size());
  if (onWrite) onWrite();
  // Lets other work on the loop run first, so a cancellation or abort made meanwhile is seen by
  // the checks that follow.
  co_await asio::post(executor_, asio::use_awaitable);
  if (pace) co_await pace();
  if (aborted) co_return Error("the answer was aborted", ErrorKind::closed);
  if (stream && stream->cancelled()) co_return Error("the stream was reset", ErrorKind::closed);
  // A write that would pass the limit is refused whole: with a limit of 10 and 8 bytes recorded, 2
  // more fit but 3 add nothing.
  if (failAfter && body.size() + bytes.size() > *failAfter) co_return Error("the visitor went away", ErrorKind::closed);
  body.append(asText(bytes));
  co_return Result<void>{};
}

Task<Result<void>> RecordingWriter::flush() {
  sendFinal(200);
  ++flushes;
  co_return Result<void>{};
}

void RecordingWriter::finish() {
  if (!aborted) sendFinal(200);
}

void serveOnce(asio::io_context& io, http::Handler& handler, TestRequest& request, RecordingWriter& writer) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, handler.serve(writer, request), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  // A stopped io_context would make run_one return 0 at once.
  if (io.stopped()) io.restart();
  while (!done && io.run_one() > 0) {
  }
  // A handler that throws leaves the writer unfinished, so no status 200 is implied.
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("the handler never returned");
  writer.finish();
}

}  // namespace quill::test
