#include "qwin/record_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quill::qwin {

RecordReader::RecordReader(ByteView alreadyRead, std::size_t bufferSize)
    : buffer_(std::max(bufferSize, alreadyRead.size())), end_(alreadyRead.size()) {
  std::copy(alreadyRead.begin(), alreadyRead.end(), buffer_.begin());
}

std::optional<Bytes> RecordReader::next() {
  auto body = nextInPlace();
  if (!body) return std::nullopt;
  return Bytes(body->begin(), body->end());
}

std::optional<std::span<std::uint8_t>> RecordReader::nextInPlace() { return nextInPlace({}); }

std::optional<std::span<std::uint8_t>> RecordReader::nextInPlace(std::span<std::uint8_t> room) {
  if (!gathering_) {
    const std::size_t have = end_ - start_;
    if (have < 2) return std::nullopt;
    const std::size_t size = getU16(buffer_.data() + start_);
    if (have - 2 >= size) {
      haveLength_ = false;
      const std::span<std::uint8_t> body(buffer_.data() + start_ + 2, size);
      start_ += 2 + size;
      return body;
    }
    haveLength_ = true;
    // The length stays in the buffer with the partial body: space() moves both to the front, where the whole
    // frame fits.
    if (2 + size <= buffer_.size()) return std::nullopt;
    if (size <= room.size()) {
      at_ = room.data();
    } else {
      if (!room_) room_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::numeric_limits<std::uint16_t>::max());
      at_ = room_.get();
    }
    start_ += 2;
    frameSize_ = size;
    filled_ = 0;
    gathering_ = true;
  }
  const std::size_t take = std::min(end_ - start_, frameSize_ - filled_);
  if (take > 0) std::memcpy(at_ + filled_, buffer_.data() + start_, take);
  start_ += take;
  filled_ += take;
  if (filled_ < frameSize_) return std::nullopt;
  gathering_ = false;
  haveLength_ = false;
  return std::span<std::uint8_t>(at_, frameSize_);
}

std::span<std::uint8_t> RecordReader::space() {
  const std::size_t missing = gathering_ ? frameSize_ - filled_ : 0;
  direct_ = gathering_ && start_ == end_ && missing >= buffer_.size();
  if (direct_) return {at_ + filled_, missing};
  // The unread bytes move to the front only once the free end could not take a largest frame: a small buffer
  // moves them every time, and a large one seldom, as each move is a copy of part of a frame.
  if (start_ > 0 && buffer_.size() - end_ < 2 + kMaxRecord) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

std::array<std::span<std::uint8_t>, 2> RecordReader::spaces() {
  const auto first = space();
  if (!direct_) return {first, {}};
  start_ = end_ = 0;  // drained, or there would be no direct read
  // Only the length: a read that took the next frame's start too would end amid it (on loopback, amid the
  // segment it came in), and each large frame would cost a copy of that start and the kernel a split segment.
  return {first, {buffer_.data(), 2}};
}

void RecordReader::drop() noexcept {
  gathering_ = false;
  haveLength_ = false;
  direct_ = false;
}

void RecordReader::received(std::size_t count) {
  if (direct_) {
    const std::size_t intoFrame = std::min(count, frameSize_ - filled_);
    filled_ += intoFrame;
    // Bytes past the frame's end come from the second part of spaces(), which starts at the
    // buffer's front: with 5906 missing and 6000 received, `end_` becomes 94.
    end_ += count - intoFrame;
  } else {
    end_ += count;
  }
}

}  // namespace quill::qwin
