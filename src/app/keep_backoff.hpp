#pragma once

#include <chrono>

namespace quill::app {

// The pause before the next connection attempt: the first span, doubled after each failure up to the cap.
class KeepBackoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  KeepBackoff(Duration first, Duration cap) : first_(first), cap_(cap), next_(first) {}

  // The pause after a failure; the following one is twice as long, at most the cap.
  Duration afterFailure() {
    const Duration pause = next_;
    next_ = next_ > cap_ / 2 ? cap_ : next_ * 2;  // halving the cap first keeps the doubling from overflowing
    return pause;
  }
  // A connection was admitted: failures start again at the first span.
  void reset() { next_ = first_; }

 private:
  Duration first_;
  Duration cap_;
  Duration next_;
};

}  // namespace quill::app
