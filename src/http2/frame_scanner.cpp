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

FrameHead headAt(const std::uint8_t* bytes) {
  FrameHead head;
  head.length = (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
  head.type = bytes[3];
  head.flags = bytes[4];
  head.streamId = streamIdAt(bytes + 5);
  return head;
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
  if (held_ == 0 && input.size() >= kFrameHeaderLength) {
    // Nearly every head is read whole from this input, where it lies just before its payload: the two go on in
    // one piece, which spares the session a call of its own for the payload.
    const std::uint8_t* const start = input.data();
    FrameHead head = headAt(start);
    const std::size_t headLength =
        head.type == NGHTTP2_PRIORITY && head.length == kPriorityLength ? kFrameHeaderLength + kPriorityLength
                                                                        : kFrameHeaderLength;
    if (input.size() >= headLength) {
      if (headLength > kFrameHeaderLength) head.dependency = streamIdAt(start + kFrameHeaderLength);
      const std::size_t payload = std::min<std::size_t>(head.length - (headLength - kFrameHeaderLength),
                                                        input.size() - headLength);
      payloadLeft_ = head.length - (headLength - kFrameHeaderLength) - payload;
      input = input.subspan(headLength + payload);
      return {ByteView(start, headLength + payload), head};
    }
  }
  // A head cut off by the end of an input is completed in `head_` and handed on from there; its payload follows
  // as pieces of its own.
  while (!input.empty()) {
    const std::size_t take = std::min(wanted_ - held_, input.size());
    std::memcpy(head_.data() + held_, input.data(), take);
    held_ += take;
    input = input.subspan(take);
    if (held_ < wanted_) break;

    FrameHead head = headAt(head_.data());
    if (wanted_ == kFrameHeaderLength && head.type == NGHTTP2_PRIORITY && head.length == kPriorityLength) {
      // What a PRIORITY frame is checked for is in its payload: hold that too.
      wanted_ += kPriorityLength;
      continue;
    }
    if (wanted_ > kFrameHeaderLength) head.dependency = streamIdAt(&head_[kFrameHeaderLength]);
    payloadLeft_ = head.length - (wanted_ - kFrameHeaderLength);
    Piece piece{ByteView(head_.data(), wanted_), head};
    held_ = 0;
    wanted_ = kFrameHeaderLength;
    return piece;
  }
  return {};
}

}  // namespace quill::http2
