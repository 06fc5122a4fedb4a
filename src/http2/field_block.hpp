#pragma once

#include "http/headers.hpp"

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::http2 {

// One outgoing header block (a response's HEADERS or its trailers) in HTTP/2 form: names lowercased, and the
// fields HTTP/2 forbids (connection-specific ones) or that would make the peer reject the stream (bad names,
// control characters) left out rather than breaking the answer.
class FieldBlock {
 public:
  void addStatus(int status);
  void addFields(const http::Headers& fields);
  // Adds "date" unless the fields added so far carry one.
  void addDateIfMissing();

  bool empty() const noexcept { return entries_.empty(); }
  // The declared "content-length", when one was added and parses.
  std::optional<std::uint64_t> contentLength() const noexcept { return contentLength_; }

  // Valid until the block changes; nghttp2 copies the fields when they are submitted.
  std::span<const nghttp2_nv> fields();

 private:
  void add(std::string_view name, std::string_view value);

  struct Entry {
    std::size_t nameAt, nameLength, valueAt, valueLength;
  };
  std::string storage_;
  std::vector<Entry> entries_;
  std::vector<nghttp2_nv> nv_;
  std::optional<std::uint64_t> contentLength_;
  bool hasDate_ = false;
};

}  // namespace quill::http2
