#include "qwin/stream_conn.hpp"

#include "qwin/async_mutex.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace quill::qwin {

struct StreamConn::State {
  std::unique_ptr<Records> rc;
  std::chrono::steady_clock::duration readTimeout;
  // The unread rest of the last record, where the record layer opened it (valid until its next read).
  // Only `read` and `readNow` touch it.
  std::span<const std::uint8_t> rest;
  std::optional<Error> readFailure;  // met by readNow, for the next read to report
  AsyncMutex wmu;
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    rc->close();
  }

  // As much of the last record's rest as `into` takes.
  std::size_t takeRest(std::span<std::uint8_t> into) {
    const std::size_t count = std::min(into.size(), rest.size());
    if (count > 0) std::memcpy(into.data(), rest.data(), count);
    rest = rest.subspan(count);
    return count;
  }
};

StreamConn::StreamConn(std::unique_ptr<Records> records, std::chrono::steady_clock::duration readTimeout)
    : state_(std::make_shared<State>()) {
  state_->rc = std::move(records);
  state_->readTimeout = readTimeout;
}

Task<Result<std::size_t>> StreamConn::read(std::span<std::uint8_t> into) {
  auto state = state_;  // a close and drop from another task must not free what this task still uses
  if (state->readFailure) co_return *state->readFailure;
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
  co_return state->takeRest(into);
}

std::size_t StreamConn::readNow(std::span<std::uint8_t> into) {
  auto& state = *state_;
  if (into.empty() || state.readFailure || state.closed) return 0;
  while (state.rest.empty()) {
    auto record = state.rc->readBufferedInto(into);
    if (!record) return 0;
    if (!*record) {
      state.readFailure = record->error();
      state.close();
      return 0;
    }
    if ((*record)->empty()) continue;
    if ((*record)->data() == into.data()) return (*record)->size();
    state.rest = **record;
  }
  return state.takeRest(into);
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
