#pragma once

#include "base/asio.hpp"

#include <optional>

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
  asio::any_io_executor executor_;
  // Made by the first wait: most signals (a request's cancellation, say) are never waited on, and a timer costs
  // its making and its unmaking. Never expires by itself; fire() cancels it to wake the waiters.
  std::optional<asio::steady_timer> timer_;
  bool fired_ = false;
};

}  // namespace quill
