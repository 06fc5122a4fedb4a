/*
 * Times one operation at a time: arming starts a timer wait, and each arm, disarm or destruction
 * raises a shared number that makes earlier waits stale, so a completion that comes too late does
 * nothing.
 */
#include "qwin/watchdog.hpp"

namespace quill::qwin {

Watchdog::Watchdog(asio::any_io_executor executor, std::function<void()> onStrike)
    : timer_(std::move(executor)), shared_(std::make_shared<Shared>()) {
  shared_->onStrike = std::move(onStrike);
}

// A completion already queued when the owner goes away must not reach the action's captured owner.
Watchdog::~Watchdog() { ++shared_->generation; }

void Watchdog::arm(Clock::time_point deadline) {
  const auto generation = ++shared_->generation;
  shared_->struck = false;
  if (deadline == Clock::time_point::max()) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(deadline);
  // Captures the shared block and not `this`, so a completion that runs after destruction still
  // has a number to compare.
  timer_.async_wait([shared = shared_, generation](const boost::system::error_code& error) {
    if (error || shared->generation != generation) return;
    shared->struck = true;
    shared->onStrike();
  });
}

void Watchdog::disarm() {
  ++shared_->generation;
  timer_.cancel();
}

Watchdog::Clock::time_point deadlineAfter(Watchdog::Clock::duration span) {
  const auto now = Watchdog::Clock::now();
  // Subtracts first, because now + span could itself overflow.
  if (span >= Watchdog::Clock::time_point::max() - now) return Watchdog::Clock::time_point::max();
  return now + span;
}

}  // namespace quill::qwin
