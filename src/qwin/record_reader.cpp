#include "qwin/record_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quill::qwin {

RecordReader::RecordReader(ByteView alreadyRead, std::size_t bufferSize)
    : buffer_(std::max(bufferSize, alreadyRead.size())), end_(alreadyRead.size()) {
  std::copy(alreadyRead.begin(), alreadyRead.end(), buffer_.begin());
}

std::optional<Bytes> RecordReader::next() {
  if (!haveLength_) {
    if (end_ - start_ < 2) return std::nullopt;
    frame_.resize(getU16(buffer_.data() + start_));
    start_ += 2;
    filled_ = 0;
    haveLength_ = true;
  }
  const std::size_t take = std::min(end_ - start_, frame_.size() - filled_);
  if (take > 0) std::memcpy(frame_.data() + filled_, buffer_.data() + start_, take);
  start_ += take;
  filled_ += take;
  if (filled_ < frame_.size()) return std::nullopt;
  haveLength_ = false;
  return std::exchange(frame_, Bytes{});
}

std::span<std::uint8_t> RecordReader::space() {
  const std::size_t missing = haveLength_ ? frame_.size() - filled_ : 0;
  direct_ = start_ == end_ && missing >= buffer_.size();
  if (direct_) return {frame_.data() + filled_, missing};
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void RecordReader::received(std::size_t count) {
  if (direct_) {
    filled_ += count;
  } else {
    end_ += count;
  }
}

}  // namespace quill::qwin
