/*
 * Buffers both directions of one forwarded request between the HTTP/2 callbacks and the task that
 * forwards it. Each direction is a byte vector with an offset marking what was already taken, so
 * taking bytes moves an offset instead of the data. Answer fields gather in block_ between
 * beginFieldBlock and endFieldBlock, which files them as a head or as trailers. The two wakeups
 * tell the waiting side that there is something new to look at.
 */
#include "standin/forwarded_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quill::standin {
namespace {

// Drops the bytes already taken once they are at least half of the buffer, so a buffer that is never empty
// (a long stream read as fast as it arrives) does not grow, at a copying cost that stays linear.
void dropTaken(Bytes& buffer, std::size_t& start) {
  // With 1000 bytes buffered, 400 taken leaves them in place; at 500 the other 500 move down,
  // never more than were taken.
  if (start == 0 || start < buffer.size() / 2) return;
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
  start = 0;
}

}  // namespace

ForwardedStream::ForwardedStream(std::int32_t id) : id_(id) {}

void ForwardedStream::appendUpload(ByteView bytes) {
  dropTaken(upload_, uploadStart_);
  upload_.insert(upload_.end(), bytes.begin(), bytes.end());
}

std::size_t ForwardedStream::takeUpload(std::uint8_t* into, std::size_t length) {
  std::size_t n = std::min(length, uploadBuffered());
  // Zero means nothing is buffered now, not that the upload is over; uploadEnded tells that.
  if (n == 0) return 0;
  std::memcpy(into, upload_.data() + uploadStart_, n);
  uploadStart_ += n;
  if (uploadStart_ == upload_.size()) {
    upload_.clear();
    uploadStart_ = 0;
  }
  uploadSpace.notify();
  return n;
}

void ForwardedStream::beginFieldBlock() {
  block_ = AnswerHead();
  blockHasStatus_ = false;
}

void ForwardedStream::addField(std::string_view name, std::string_view value) {
  if (name == ":status") {
    int status = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), status);
    // The number must fill the whole value: "20x" sets no status.
    if (error == std::errc() && end == value.data() + value.size()) {
      block_.status = status;
      blockHasStatus_ = true;
    }
    return;
  }
  if (!name.empty() && name.front() == ':') return;
  block_.fields.add(name, value);
}

void ForwardedStream::endFieldBlock() {
  if (blockHasStatus_) {
    heads.push_back(std::move(block_));
  } else {
    for (const auto& field : block_.fields) trailers.add(field.name, field.value);
  }
  block_ = AnswerHead();
  blockHasStatus_ = false;
  changed.notify();
}

void ForwardedStream::receiveBody(ByteView bytes) {
  dropTaken(body_, bodyStart_);
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  changed.notify();
}

// Unlike takeUpload this wakes nobody; an empty buffer gives an empty piece.
Bytes ForwardedStream::takeBody(std::size_t most) {
  std::size_t n = std::min(most, bodyBuffered());
  auto from = body_.begin() + static_cast<std::ptrdiff_t>(bodyStart_);
  Bytes piece(from, from + static_cast<std::ptrdiff_t>(n));
  bodyStart_ += n;
  if (bodyStart_ == body_.size()) {
    body_.clear();
    bodyStart_ = 0;
  }
  return piece;
}

// The buffers stay as they are, so body bytes received before the close can still be taken.
void ForwardedStream::close() {
  closed = true;
  changed.notify();
  uploadSpace.notify();
}

}  // namespace quill::standin
