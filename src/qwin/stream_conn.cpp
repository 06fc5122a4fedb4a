#include "qwin/stream_conn.hpp"

#include "qwin/async_mutex.hpp"

#include <algorithm>
#include <cstring>

namespace quill::qwin {

struct StreamConn::State {
  std::unique_ptr<Records> rc;
  std::chrono::steady_clock::duration readTimeout;
  // The unread rest of the last record, where the record layer opened it (valid until its next read).
  // Only `read` touches it.
  std::span<const std::uint8_t> rest;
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
  while (state->rest.empty()) {
    auto record = co_await state->rc->readInto(into, state->readTimeout);
    if (!record) {
      state->close();
      co_return record.error();
    }
    if (record->empty()) continue;
    // Opened straight into the caller's buffer: nothing left to keep.
    if (record->data() == into.data()) co_return record->size();
    state->rest = *record;
  }
  const std::size_t count = std::min(into.size(), state->rest.size());
  if (count > 0) std::memcpy(into.data(), state->rest.data(), count);
  state->rest = state->rest.subspan(count);
  co_return count;
}

Task<Transfer> StreamConn::write(ByteView bytes) {
  auto state = state_;
  auto guard = state->wmu.tryLock();
  if (!guard.owns()) {
    auto waited = co_await state->wmu.lock();
    if (!waited) co_return Transfer{0, waited.error()};
    guard = std::move(*waited);
  }
  // Cut into records and sent in one go, as write per record and one flush would.
  auto transfer = co_await state->rc->writeAll(bytes);
  if (transfer.error) state->close();
  co_return transfer;
}

Taken StreamConn::writeNow(ByteView bytes) {
  if (state_->closed || state_->wmu.locked()) return {};
  return state_->rc->writeNow(bytes);
}

void StreamConn::close() { state_->close(); }
std::string StreamConn::localAddress() const { return state_->rc->localAddress(); }
std::string StreamConn::remoteAddress() const { return state_->rc->remoteAddress(); }

}  // namespace quill::qwin
