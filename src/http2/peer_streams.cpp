#include "http2/peer_streams.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>

namespace quill::http2 {

PeerStreams::PeerStreams(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::uint32_t PeerStreams::check(const FrameHead& head) {
  if (head.type == NGHTTP2_PRIORITY) {
    // A PRIORITY of the wrong size is the session's FRAME_SIZE_ERROR; it carries no dependency here.
    if (!head.dependency) return NGHTTP2_NO_ERROR;
    if (head.streamId == 0 || *head.dependency == head.streamId) return NGHTTP2_PROTOCOL_ERROR;
    return NGHTTP2_NO_ERROR;
  }
  if (head.type != NGHTTP2_DATA && head.type != NGHTTP2_HEADERS) return NGHTTP2_NO_ERROR;
  // Stream 0 and the server's even ids are refused by the session itself.
  const std::int32_t id = head.streamId;
  if (id == 0 || id % 2 == 0) return NGHTTP2_NO_ERROR;

  if (id > highest_) {
    // An idle stream: HEADERS opens it, and DATA on it is the session's PROTOCOL_ERROR.
    if (head.type == NGHTTP2_HEADERS) {
      highest_ = id;
      if (recent_.size() < capacity_) {
        recent_.push_back({id, false});
      } else {
        forgottenUpTo_ = recent_[oldest_].id;
        recent_[oldest_] = {id, false};
        oldest_ = oldest_ + 1 == recent_.size() ? 0 : oldest_ + 1;
      }
    }
    return NGHTTP2_NO_ERROR;
  }
  if (const Stream* stream = find(id)) return stream->ended ? NGHTTP2_STREAM_CLOSED : NGHTTP2_NO_ERROR;
  if (id <= forgottenUpTo_) return NGHTTP2_NO_ERROR;
  // Never opened: the first use of a higher id closed it. Opening it now is a stream id out of order.
  return head.type == NGHTTP2_HEADERS ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_STREAM_CLOSED;
}

void PeerStreams::ended(std::int32_t streamId) {
  if (Stream* stream = find(streamId)) stream->ended = true;
}

PeerStreams::Stream* PeerStreams::find(std::int32_t streamId) {
  if (recent_.empty()) return nullptr;
  // The newest stream first: a request that ends with its headers is ended just after it opened.
  if (Stream& newest = at(recent_.size() - 1); newest.id == streamId) return &newest;
  // The first remembered stream with an id not below `streamId`, in the ring's order.
  std::size_t low = 0;
  std::size_t high = recent_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (at(middle).id < streamId) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < recent_.size() && at(low).id == streamId ? &at(low) : nullptr;
}

}  // namespace quill::http2
