/*
 * Turns a cancelled timer wait into a wake-up; a notify with nobody waiting is dropped, not
 * remembered for the next wait.
 */
#include "http2/wakeup.hpp"

namespace quill::http2 {

Wakeup::Wakeup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void Wakeup::notify() {
  if (!waiting_) return;
  waiting_ = false;
  timer_->cancel();
}

Task<> Wakeup::wait() {
  if (!timer_) timer_.emplace(executor_);
  timer_->expires_at(asio::steady_timer::time_point::max());
  waiting_ = true;
  co_await timer_->async_wait(useTask);
  waiting_ = false;
}

}  // namespace quill::http2
