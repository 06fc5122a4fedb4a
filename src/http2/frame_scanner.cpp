#include "http2/frame_scanner.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace quill::http2 {
namespace {

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// Stream identifiers are 31 bits; the reserved bit above them is ignored.
std::int32_t streamIdAt(const std::uint8_t* bytes) {
  return static_cast<std::int32_t>(bigEndian32(bytes) & 0x7fffffffu);
}

}  // namespace

FrameScanner::Piece FrameScanner::next(ByteView& input) {
  if (prefaceLeft_ > 0 || payloadLeft_ > 0) {
    std::size_t& left = prefaceLeft_ > 0 ? prefaceLeft_ : payloadLeft_;
    const std::size_t take = std::min(left, input.size());
    Piece piece{input.first(take), std::nullopt};
    input = input.subspan(take);
    left -= take;
    return piece;
  }
  // A head read whole from this input lies just before its payload there: the two go on in one piece, which
  // spares the session a call of its own for the payload.
  const std::uint8_t* const start = input.data();
  const bool whole = held_ == 0;
  while (!input.empty()) {
    const std::size_t take = std::min(wanted_ - held_, input.size());
    std::memcpy(head_.data() + held_, input.data(), take);
    held_ += take;
    input = input.subspan(take);
    if (held_ < wanted_) break;

    FrameHead head;
    head.length = (std::uint32_t{head_[0]} << 16) | (std::uint32_t{head_[1]} << 8) | head_[2];
    head.type = head_[3];
    head.flags = head_[4];
    head.streamId = streamIdAt(&head_[5]);
    if (wanted_ == kFrameHeaderLength && head.type == NGHTTP2_PRIORITY && head.length == kPriorityLength) {
      // What a PRIORITY frame is checked for is in its payload: hold that too.
      wanted_ += kPriorityLength;
      continue;
    }
    if (wanted_ > kFrameHeaderLength) head.dependency = streamIdAt(&head_[kFrameHeaderLength]);
    payloadLeft_ = head.length - (wanted_ - kFrameHeaderLength);
    Piece piece{ByteView(head_.data(), wanted_), head};
    if (whole) {
      const std::size_t payload = std::min(payloadLeft_, input.size());
      piece.bytes = ByteView(start, wanted_ + payload);
      input = input.subspan(payload);
      payloadLeft_ -= payload;
    }
    held_ = 0;
    wanted_ = kFrameHeaderLength;
    return piece;
  }
  return {};
}

}  // namespace quill::http2
