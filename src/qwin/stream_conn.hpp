#pragma once

#include "base/byte_stream.hpp"
#include "qwin/records.hpp"

#include <chrono>
#include <memory>

namespace quill::qwin {

// An admitted gateway connection as a plain byte stream: reads never mix two records and skip empty ones,
// writes are cut into records of at most 65519 bytes and flushed once, under a write lock.
class StreamConn final : public ByteStream {
 public:
  explicit StreamConn(std::unique_ptr<Records> records,
                      std::chrono::steady_clock::duration readTimeout = Limits{}.streamRead);

  Task<Result<std::size_t>> read(std::span<std::uint8_t> into) override;
  // What `read` would give from records received already, without waiting: 0 when it would have to wait. For a
  // relay that sends on what arrived together in one write. A failure is kept for the next `read`.
  std::size_t readNow(std::span<std::uint8_t> into);
  Task<Transfer> write(ByteView bytes) override;
  Taken writeNow(ByteView bytes) override;
  void close() override;  // runs once, whoever calls; never waits for the write lock
  std::string localAddress() const override;
  std::string remoteAddress() const override;

  // Accepted and ignored: time limits come from the record layer alone.
  template <class TimePoint>
  Result<void> setDeadline(TimePoint) { return {}; }
  template <class TimePoint>
  Result<void> setReadDeadline(TimePoint) { return {}; }
  template <class TimePoint>
  Result<void> setWriteDeadline(TimePoint) { return {}; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quill::qwin
