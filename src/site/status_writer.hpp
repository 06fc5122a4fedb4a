#pragma once

#include "http/response_writer.hpp"

namespace quill::site {

// The visit log's wrapper around one answer: passes everything on and keeps the status the visitor got.
class StatusWriter final : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}

  // The final status the visitor gets: the first one written before any body, else 200; after an answer whose
  // header block could not be sent, the one written in its place, else the 502 the server answers then.
  int status() const noexcept { return status_; }
  // The handler gave the request up (`abandon`): it is no visit.
  bool abandoned() const noexcept { return abandoned_; }

  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override;
  Task<Result<void>> write(ByteView bytes) override;
  Task<Result<void>> writeFrom(http::BodySource& source, std::uint64_t offset, std::uint64_t length) override;
  bool writeFromNow(http::BodySource& source, std::uint64_t offset, std::uint64_t length) override;
  Task<Result<void>> flush() override;
  http::Headers& trailers() override { return inner_.trailers(); }
  void abort() override { inner_.abort(); }
  void abandon() override;

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;
  bool final_ = false;  // a final status is out, by writeHeader or implied by the first write or flush
  bool abandoned_ = false;
};

}  // namespace quill::site
