#pragma once

#include "base/asio.hpp"
#include "base/cancel_context.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

// A request as the HTTP/2 server would hand it over, built from a method and a request target
// ("/docs/a%20b?x=1"); the body is handed out in pieces of at most `bodyPiece` bytes.
class TestRequest final : public http::Request {
 public:
  TestRequest(asio::any_io_executor executor, std::string method, std::string target, http::Headers headers = {},
              std::string body = {});

  Task<Result<std::size_t>> readBody(std::span<std::uint8_t> into) override;
  const CancelContext::Ptr& cancellation() const override { return context_; }

  std::size_t bodyPiece = 16 * 1024;
  // The body bytes the handler has taken so far.
  std::size_t bodyTaken() const noexcept { return bodyRead_; }

 private:
  CancelContext::Ptr context_;
  std::string body_;
  std::size_t bodyRead_ = 0;
};

// Records what a handler sends. The headers are taken as they stand when the final status goes out
// (written, or implied by the first write or flush); each write yields to the event loop once, as a
// writer under flow control does. `failAfter` makes writes fail once the body would pass that many bytes.
class RecordingWriter final : public http::ResponseWriter {
 public:
  explicit RecordingWriter(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  http::Headers& header() override { return header_; }
  void writeHeader(int status) override;
  Task<Result<void>> write(ByteView bytes) override;
  Task<Result<void>> flush() override;
  http::Headers& trailers() override { return trailers_; }
  void abort() override { aborted = true; }
  void abandon() override { aborted = abandoned = true; }

  // Takes the headers with status 200 when nothing went out yet; the server does this when the handler returns.
  void finish();

  int status = 0;                 // the final status, 0 while none went out
  std::vector<int> interim;       // 1xx statuses, in order
  http::Headers sentHeaders;      // as they stood when the final status went out
  std::string body;
  std::size_t largestWrite = 0;
  int writes = 0;
  int flushes = 0;
  bool aborted = false;
  bool abandoned = false;  // aborted and given up, so no visit
  std::optional<std::size_t> failAfter;
  std::function<void()> onWrite;  // called at every write before it completes
  std::function<Task<>()> pace;   // awaited by every write before it completes: a slow visitor
  CancelContext::Ptr stream;      // once cancelled (the stream was reset), writes fail as the server's do

 private:
  void sendFinal(int code);

  asio::any_io_executor executor_;
  http::Headers header_;
  http::Headers trailers_;
};

// Runs one request through `handler` on `io` until the handler returns (other work on `io` keeps running
// meanwhile), then finishes the writer as the server would.
void serveOnce(asio::io_context& io, http::Handler& handler, TestRequest& request, RecordingWriter& writer);

// Percent-decodes a URL path; "%zz" stays as it is.
std::string decodedPath(std::string_view escaped);

}  // namespace quill::test
