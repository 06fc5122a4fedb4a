#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http2/frame_scanner.hpp"

namespace quill::http2 {

// What the server remembers of the client's streams, to answer the frames that libnghttp2 lets pass under
// NO_RFC7540_PRIORITIES: it forgets a stream the moment it closes, skips PRIORITY frames, and ignores HEADERS
// that reuse a lower stream identifier. Each frame head is checked before the session sees the frame.
//
// It holds the ids of the last `capacity` streams the client opened, each with whether the client has ended its
// side. Frames on older streams are let pass, as frames on a stream the server reset would be: telling those
// apart is what the memory is for, and a false connection error costs every stream on the connection.
class PeerStreams {
 public:
  explicit PeerStreams(std::size_t capacity = 512);

  // The connection error the frame calls for, or NGHTTP2_NO_ERROR when it may go on to the session. Takes note
  // of the streams that HEADERS open.
  std::uint32_t check(const FrameHead& head);
  // The client has ended its side of the stream: END_STREAM or RST_STREAM came from it.
  void ended(std::int32_t streamId);

 private:
  struct Stream {
    std::int32_t id;
    bool ended;
  };
  Stream* find(std::int32_t streamId);
  // The `index`th of the streams remembered, oldest first.
  Stream& at(std::size_t index) noexcept {
    const std::size_t slot = oldest_ + index;
    return recent_[slot < recent_.size() ? slot : slot - recent_.size()];
  }

  std::size_t capacity_;
  // A ring of ascending ids, as streams open in that order: it grows to `capacity_`, then the newest stream
  // takes the oldest one's slot. A request costs no allocation, and the newest is one index away.
  std::vector<Stream> recent_;
  std::size_t oldest_ = 0;
  std::int32_t highest_ = 0;   // the highest stream id a HEADERS opened
  std::int32_t forgottenUpTo_ = 0;
};

}  // namespace quill::http2
