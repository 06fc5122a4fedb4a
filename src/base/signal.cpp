#include "base/signal.hpp"

namespace quill {

Signal::Signal(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void Signal::fire() {
  if (fired_) return;
  fired_ = true;
  if (timer_) timer_->cancel();
}

Task<> Signal::wait() {
  if (fired_) co_return;
  if (!timer_) timer_.emplace(executor_, asio::steady_timer::time_point::max());
  // Wakes on fire() or when the awaiting coroutine is itself cancelled; either way there is nothing left to do.
  co_await timer_->async_wait(useTask);
}

}  // namespace quill
