#pragma once

#include "base/bytes.hpp"
#include "qwin/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quill::qwin {

// Cuts the incoming byte stream into frames, each a 2-byte big-endian length and that many bytes: the handshake
// reply, then the sealed records. Reads go through a small buffer, so bytes behind one frame stay buffered for
// the next; a frame body at least as large as the buffer is read straight into the frame instead.
// Knows nothing of sockets: its user asks where to read, reports what arrived and takes finished frames.
class RecordReader {
 public:
  explicit RecordReader(ByteView alreadyRead = {}, std::size_t bufferSize = kReaderBuffer);

  // The next whole frame's body, once the bytes received complete one.
  std::optional<Bytes> next();
  // Where the next read from the connection lands. Call only after next() found nothing; never empty then.
  std::span<std::uint8_t> space();
  // `count` bytes (at most space().size()) arrived at the start of the last space().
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
  bool direct_ = false;  // the last space() was the frame itself
  Bytes frame_;
  std::size_t filled_ = 0;
};

}  // namespace quill::qwin
