#pragma once

#include "base/asio.hpp"
#include "base/cancel_context.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "monitor/visits.hpp"

#include <chrono>
#include <string>

namespace quill::monitor {

// A visit's request made again: its fields without the hidden ones (whose values were never kept) and the
// body as far as it was kept, with a Content-Length to match.
class ReplayRequest final : public http::Request {
 public:
  ReplayRequest(const Visit& visit, asio::any_io_executor executor);

  Task<Result<std::size_t>> readBody(std::span<std::uint8_t> into) override;
  const CancelContext::Ptr& cancellation() const override { return cancellation_; }

 private:
  std::string body_;
  std::size_t offset_ = 0;
  CancelContext::Ptr cancellation_;
};

// Where a replay's answer goes: nowhere, as the capturing writer in front of it keeps what the monitor shows.
// A body from a source is read through `write` as the base writer reads it, so that the capture sees it. An
// answer that goes on past `limit` (an endless stream) is cut off there.
class ReplayWriter final : public http::ResponseWriter {
 public:
  explicit ReplayWriter(std::chrono::steady_clock::duration limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {}

  http::Headers& header() override { return header_; }
  void writeHeader(int) override {}
  Task<Result<void>> write(ByteView) override;
  Task<Result<void>> flush() override;
  http::Headers& trailers() override { return trailers_; }
  void abort() override {}

 private:
  Result<void> inTime() const;

  std::chrono::steady_clock::time_point deadline_;
  http::Headers header_;
  http::Headers trailers_;
};

}  // namespace quill::monitor
