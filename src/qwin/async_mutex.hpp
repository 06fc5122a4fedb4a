#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"

#include <deque>
#include <memory>
#include <utility>

namespace quill::qwin {

// A mutual-exclusion lock for coroutines on one io_context. Fair: waiters get the lock in the order they
// asked, and an unlock hands it straight to the first of them, so no newcomer can overtake. Cancellation-safe:
// a waiter cancelled (as the losing side of `||`, say) leaves the queue, and one handed the lock in the same
// instant passes it on.
class AsyncMutex {
 public:
  // Holds the lock until it is destroyed or released.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();
    bool owns() const noexcept { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock, or a `cancelled` error when the waiting task was cancelled first.
  Task<Result<Guard>> lock();
  // The lock at once when nobody holds it (nobody waits then either), without the cost of a task; otherwise a
  // guard that owns nothing.
  Guard tryLock() noexcept;
  bool locked() const noexcept { return locked_; }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // cancelled to wake the waiter
    bool granted = false;
  };

  void unlock();
  // A waiter's task ended without taking what it was handed, or before it was handed anything.
  void abandon(const std::shared_ptr<Waiter>& waiter);

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quill::qwin
