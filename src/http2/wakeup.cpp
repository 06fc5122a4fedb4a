/*
 * Parks one coroutine on a timer that never expires; cancelling it resumes the waiter, and
 * otherwise notify does nothing.
 */
#include "http2/wakeup.hpp"

namespace quill::http2 {

void Wakeup::notify() {
  if (!waiting_) return;
  waiting_ = false;
  timer_->cancel();
}

Task<> Wakeup::wait() {
  if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
  timer_->expires_at(asio::steady_timer::time_point::max());
  waiting_ = true;
  co_await timer_->async_wait(useTask);
  waiting_ = false;
}

}  // namespace quill::http2
