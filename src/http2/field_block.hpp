#pragma once

#include "base/recycled.hpp"
#include "http/headers.hpp"

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  void clear();
  // The declared "content-length", when one was added and parses.
  std::optional<std::uint64_t> contentLength() const noexcept { return contentLength_; }
  // The block's size as libnghttp2 bounds it (nghttp2_hd_deflate_bound) when it decides whether the block is
  // small enough to send: 12 bytes of table size updates, then 12 for each field besides its name and value.
  std::size_t deflateBound() const noexcept;

  // The fields for submission; nothing may be added after. nghttp2 copies them when they are submitted, unless
  // `borrowed`: the block must then stay as it is until the frame is out or its stream is gone, which spares
  // nghttp2 copying every name and value and lower-casing the names once more.
  std::span<const nghttp2_nv> fields(bool borrowed = false);

 private:
  void add(std::string_view name, std::string_view value);
  void addEntry(std::size_t nameAt, std::size_t nameLength, std::size_t valueLength);
  // Entries whose name, or name and value, live as long as the program.
  void addFixedEntry(std::string_view name, std::string_view value);
  void addWithFixedName(std::string_view name, std::string_view value);

  // Names and values one after the other; the entries hold offsets into them until `fields` makes them
  // pointers. A block lives from an answer's final status until its stream is gone; a typical answer's fits
  // in the block itself, a larger one goes to kept blocks.
  KeptArray<char, 384> bytes_;
  KeptArray<nghttp2_nv, 12> entries_;
  bool pointing_ = false;  // the entries hold pointers into `bytes_`, which must not change any more
  std::optional<std::uint64_t> contentLength_;
  bool hasDate_ = false;
};

// libnghttp2 refuses to send a header block whose bound passes this (its default, which we keep).
inline constexpr std::size_t kMaxSendHeaderBlock = 65536;

// What an answer's HEADERS frame is, told by its first field: only an answer's own blocks begin with ":status".
enum class BlockKind { informational, answer, trailers };

inline bool beginsWithStatus(const nghttp2_headers& block) {
  return block.nvlen > 0 &&
         std::string_view(reinterpret_cast<const char*>(block.nva[0].name), block.nva[0].namelen) == ":status";
}

inline bool isInformational(const nghttp2_headers& block) {
  // The digit first: it rules out nearly every block at once.
  return block.nvlen > 0 && block.nva[0].valuelen > 0 && block.nva[0].value[0] == '1' && beginsWithStatus(block);
}

inline BlockKind blockKindOf(const nghttp2_headers& block) {
  if (isInformational(block)) return BlockKind::informational;
  return beginsWithStatus(block) ? BlockKind::answer : BlockKind::trailers;
}

// A header list's size as HTTP/2 counts it: every field's name and value, and 32 more for each.
inline std::size_t fieldListSize(const nghttp2_nv* fields, std::size_t count) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += fields[i].namelen + fields[i].valuelen + 32;
  return size;
}

}  // namespace quill::http2
