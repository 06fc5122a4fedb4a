#pragma once

#include "base/asio.hpp"

#include <optional>

namespace quill::httpclient {

// Wakes one waiting coroutine. A notify that comes while nobody waits is kept for the next wait, so no
// wake-up is lost. `notify` never resumes the waiter inline, so curl's callbacks may call it.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void notify() {
    pending_ = true;
    if (timer_) timer_->cancel();
  }

  // Completes after the next notify (or at once if one is pending). Safe to cancel.
  Task<> wait() {
    if (!pending_) {
      if (!timer_) timer_.emplace(executor_);
      timer_->expires_at(asio::steady_timer::time_point::max());
      co_await timer_->async_wait(useTask);
    }
    pending_ = false;
  }

 private:
  asio::any_io_executor executor_;
  // Made by the first wait that has to wait: most exchanges' wake-ups never do, and a timer costs its making
  // and its unmaking. Never expires by itself; notify() cancels it.
  std::optional<asio::steady_timer> timer_;
  bool pending_ = false;
};

}  // namespace quill::httpclient
