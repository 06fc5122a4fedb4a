#pragma once

#include "base/asio.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quill::qwin {

// Runs an action when one socket operation outlives its deadline. Asio 1.26 has no per-operation time-out,
// and a read or write cut off halfway leaves the byte stream out of step anyway, so the action closes the
// connection; the operation then fails and its owner asks `struck()` to report a time-out.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(asio::any_io_executor executor, std::function<void()> onStrike);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches the operation about to start; time_point::max() means no deadline.
  void arm(Clock::time_point deadline);
  // The operation ended in time (or failed by itself).
  void disarm();
  // The deadline passed during the last armed operation.
  bool struck() const noexcept { return shared_->struck; }

 private:
  struct Shared {
    std::uint64_t generation = 0;  // a late timer completion for an earlier operation must not strike
    bool struck = false;
    std::function<void()> onStrike;
  };
  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
};

// now + span, saturating instead of overflowing for very long spans.
Watchdog::Clock::time_point deadlineAfter(Watchdog::Clock::duration span);

}  // namespace quill::qwin
