#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "http2/settings.hpp"

namespace quill::http2 {

// The start of one frame from the peer: its header and, for a PRIORITY frame of the right size, the stream it
// makes its stream depend on.
struct FrameHead {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t streamId = 0;
  std::optional<std::int32_t> dependency;
};

// Cuts the bytes read from the peer (client preface first) at the start of each frame, without I/O of its own.
// The caller checks each frame's head before the session sees any byte of that frame, so the check always sees
// the state that every earlier frame left, however the bytes were split into reads.
class FrameScanner {
 public:
  // One piece of the input, in order. Without `head`, `bytes` go to the session as they are. With it, `bytes`
  // are that frame's head, and as much of its payload as followed it in the same input, to go to the session
  // once the head is accepted; a head that came in parts is handed on from a copy held here until the next call.
  struct Piece {
    ByteView bytes;
    std::optional<FrameHead> head;
  };

  // The next piece from the front of `input`, which it shortens; an empty piece once `input` is used up. A head
  // cut off by the end of `input` is held and completed by the next call.
  Piece next(ByteView& input);

 private:
  static constexpr std::size_t kPrefaceLength = 24;
  static constexpr std::size_t kPriorityLength = 5;

  std::size_t prefaceLeft_ = kPrefaceLength;
  std::size_t payloadLeft_ = 0;  // of the current frame, after its head
  std::array<std::uint8_t, kFrameHeaderLength + kPriorityLength> head_{};
  std::size_t held_ = 0;
  std::size_t wanted_ = kFrameHeaderLength;
};

}  // namespace quill::http2
