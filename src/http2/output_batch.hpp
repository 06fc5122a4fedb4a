#pragma once

#include "base/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace quill::http2 {

// The frames one turn of the writer sends, gathered in one buffer made once per connection. Its bytes are
// never zero-filled first: each is written before it is sent, most of them straight by a file read.
class OutputBatch {
 public:
  explicit OutputBatch(std::size_t capacity)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  ByteView bytes() const noexcept { return {bytes_.get(), size_}; }

  // The caller keeps within the capacity.
  void append(const std::uint8_t* data, std::size_t length) {
    std::memcpy(bytes_.get() + size_, data, length);
    size_ += length;
  }
  // `length` more bytes at the end, for the caller to fill.
  std::span<std::uint8_t> extend(std::size_t length) {
    std::span<std::uint8_t> added(bytes_.get() + size_, length);
    size_ += length;
    return added;
  }
  // Takes back the last `length` bytes.
  void drop(std::size_t length) noexcept { size_ -= length; }
  void clear() noexcept { size_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

}  // namespace quill::http2
