#pragma once

#include "base/asio.hpp"

namespace quill::httpclient {

// Wakes one waiting coroutine. A notify that comes while nobody waits is kept for the next wait, so no
// wake-up is lost. `notify` never resumes the waiter inline, so curl's callbacks may call it.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor)
      : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  // Completes after the next notify (or at once if one is pending). Safe to cancel.
  Task<> wait() {
    if (!pending_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(useTask);
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace quill::httpclient
