#pragma once

#include "base/bytes.hpp"
#include "qwin/wire.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quill::qwin {

// Cuts the incoming byte stream into frames, each a 2-byte big-endian length and that many bytes: the handshake
// reply, then the sealed records. Reads go through a small buffer, so bytes behind one frame stay buffered for
// the next; a frame body at least as large as the buffer is read straight into the frame instead.
// Knows nothing of sockets: its user asks where to read, reports what arrived and takes finished frames.
class RecordReader {
 public:
  // A buffer that holds several largest frames takes as many as one read brings, each handed out in place.
  explicit RecordReader(ByteView alreadyRead = {}, std::size_t bufferSize = kReaderBuffer);

  // The next whole frame's body, once the bytes received complete one.
  std::optional<Bytes> next();
  // The same without a copy: the body where it lies, in the read buffer or in the reader's own room for a frame
  // larger than the buffer. The caller may overwrite it (records are opened in place); it stays valid until the
  // next call of next, nextInPlace or space.
  std::optional<std::span<std::uint8_t>> nextInPlace();
  // The same, but a frame too large for the buffer that starts now and fits `room` is gathered in `room`, whose
  // bytes from then on are the reader's until the frame is handed out or `drop()` is called.
  std::optional<std::span<std::uint8_t>> nextInPlace(std::span<std::uint8_t> room);
  // Forgets a frame being gathered in a room the caller lends no longer; the byte stream is out of step after it.
  void drop() noexcept;
  // True while a frame is being gathered in a room the caller lent.
  bool inRoom() const noexcept { return gathering_ && at_ != room_.get(); }
  // Where the next read from the connection lands. Call only after next() found nothing; never empty then.
  std::span<std::uint8_t> space();
  // The same for a scattered read: when space() would be the rest of a large frame, the next frame's length
  // follows it as a second part of 2 bytes, so that one read ends the frame and the next one knows the whole size
  // of the frame behind it: a run of large frames then takes one read each, as they were sent, and no part of a
  // frame goes through the buffer. The second part is empty otherwise.
  std::array<std::span<std::uint8_t>, 2> spaces();
  // `count` bytes arrived at the start of the last space(), or filling the last spaces() in order (at most their
  // size).
  void received(std::size_t count);

  // True while a frame's length has been read but not all of its body.
  bool inFrame() const noexcept { return haveLength_; }
  // The bytes received beyond the last frame taken.
  ByteView buffered() const noexcept { return {buffer_.data() + start_, end_ - start_}; }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool haveLength_ = false;
  // A frame too large for the buffer is gathered in `room_` (made once, at the largest frame size); a smaller one
  // is completed in the buffer and handed out from there.
  bool gathering_ = false;
  bool direct_ = false;  // the last space() was the room itself
  std::unique_ptr<std::uint8_t[]> room_;
  std::uint8_t* at_ = nullptr;  // where the frame being gathered goes: room_ or the caller's room
  std::size_t frameSize_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace quill::qwin
