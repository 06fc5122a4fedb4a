#include "base/cancel_context.hpp"

#include <algorithm>

namespace quill {

CancelContext::CancelContext(asio::any_io_executor executor) : executor_(executor), signal_(executor) {}

CancelContext::Ptr CancelContext::root(asio::any_io_executor executor) {
  return std::make_shared<CancelContext>(std::move(executor));
}

CancelContext::Ptr CancelContext::child() {
  auto child = std::make_shared<CancelContext>(executor_);
  if (cancelled()) {
    child->cancel();
    return child;
  }
  // Drop entries of children that are gone, so a long-lived parent does not grow without bound.
  std::erase_if(children_, [](const auto& weak) { return weak.expired(); });
  children_.push_back(child);
  return child;
}

void CancelContext::cancel() {
  if (cancelled()) return;
  signal_.fire();
  auto children = std::move(children_);
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->cancel();
  }
}

Task<> wait(const CancelContext::Ptr& context, std::chrono::steady_clock::duration span) {
  if (context->cancelled()) co_return;
  asio::steady_timer timer(context->executor(), span);
  co_await (timer.async_wait(useTask) || context->done());
}

}  // namespace quill
