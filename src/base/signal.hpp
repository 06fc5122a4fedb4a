#pragma once

#include "base/asio.hpp"

namespace quill {

// A one-shot signal for coroutines on one io_context: any number of tasks await it; `fire` wakes them all,
// and a task that awaits after the fire returns at once.
class Signal {
 public:
  explicit Signal(asio::any_io_executor executor);

  void fire();
  bool fired() const noexcept { return fired_; }

  // Completes once the signal has fired. Safe to cancel (as the losing side of `||`).
  Task<> wait();

 private:
  asio::steady_timer timer_;  // never expires by itself; fire() cancels it to wake the waiters
  bool fired_ = false;
};

}  // namespace quill
