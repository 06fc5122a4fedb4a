#include "qwin/stream_conn.hpp"

#include "qwin/async_mutex.hpp"

#include <algorithm>
#include <cstring>

namespace quill::qwin {

struct StreamConn::State {
  std::unique_ptr<Records> rc;
  std::chrono::steady_clock::duration readTimeout;
  // The unread rest of the last record: record[offset..]. Only `read` touches it.
  Bytes record;
  std::size_t offset = 0;
  AsyncMutex wmu;
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    rc->close();
  }
};

StreamConn::StreamConn(std::unique_ptr<Records> records, std::chrono::steady_clock::duration readTimeout)
    : state_(std::make_shared<State>()) {
  state_->rc = std::move(records);
  state_->readTimeout = readTimeout;
}

Task<Result<std::size_t>> StreamConn::read(std::span<std::uint8_t> into) {
  auto state = state_;  // a close and drop from another task must not free what this task still uses
  while (state->offset == state->record.size()) {
    auto record = co_await state->rc->read(state->readTimeout);
    if (!record) {
      state->close();
      co_return record.error();
    }
    state->record = std::move(*record);
    state->offset = 0;
  }
  const std::size_t count = std::min(into.size(), state->record.size() - state->offset);
  if (count > 0) std::memcpy(into.data(), state->record.data() + state->offset, count);
  state->offset += count;
  co_return count;
}

Task<Transfer> StreamConn::write(ByteView bytes) {
  auto state = state_;
  auto guard = co_await state->wmu.lock();
  if (!guard) co_return Transfer{0, guard.error()};
  std::size_t accepted = 0;
  while (accepted < bytes.size()) {
    const auto piece = bytes.subspan(accepted, std::min(kMaxPlaintext, bytes.size() - accepted));
    if (auto written = co_await state->rc->write(piece); !written) {
      state->close();
      co_return Transfer{accepted, written.error()};
    }
    accepted += piece.size();
  }
  if (auto flushed = co_await state->rc->flush(); !flushed) {
    state->close();
    co_return Transfer{bytes.size(), flushed.error()};
  }
  co_return Transfer{bytes.size(), std::nullopt};
}

void StreamConn::close() { state_->close(); }
std::string StreamConn::localAddress() const { return state_->rc->localAddress(); }
std::string StreamConn::remoteAddress() const { return state_->rc->remoteAddress(); }

}  // namespace quill::qwin
