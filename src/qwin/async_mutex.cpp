#include "qwin/async_mutex.hpp"

#include <algorithm>

namespace quill::qwin {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

Task<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(waiter);
  // Runs however this frame ends, also when it is destroyed while suspended.
  struct Leave {
    AsyncMutex* mutex;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    ~Leave() {
      if (!taken) mutex->abandon(waiter);
    }
  } leave{this, waiter};
  co_await waiter->wake.async_wait(useTask);
  if (!waiter->granted) co_return Error("waiting for the write lock was cancelled", ErrorKind::cancelled);
  leave.taken = true;
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::tryLock() noexcept {
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Handed over directly: the lock stays taken, so nobody can slip in before the woken waiter runs.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

void AsyncMutex::abandon(const std::shared_ptr<Waiter>& waiter) {
  if (waiter->granted) {
    unlock();
    return;
  }
  std::erase(waiters_, waiter);
}

}  // namespace quill::qwin
