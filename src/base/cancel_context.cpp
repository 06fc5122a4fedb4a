/*
 * Spreads a cancellation down a tree of contexts: the signal fires first, then the live callbacks
 * run, then the live children are cancelled in the same way. A parent holds only weak pointers, so
 * a child or registration lasts just as long as someone else keeps it.
 */
#include "base/cancel_context.hpp"

#include <algorithm>

namespace quill {

CancelContext::CancelContext(asio::any_io_executor executor) : executor_(executor), signal_(executor) {}

CancelContext::Ptr CancelContext::root(asio::any_io_executor executor) {
  return std::make_shared<CancelContext>(std::move(executor));
}

CancelContext::Ptr CancelContext::child() {
  auto child = std::make_shared<CancelContext>(executor_);
  // This parent's cancel has already run and will not visit new children, so the child is
  // cancelled here.
  if (cancelled()) {
    child->cancel();
    return child;
  }
  // Drop entries of children that are gone, so a long-lived parent does not grow without bound.
  std::erase_if(children_, [](const auto& weak) { return weak.expired(); });
  children_.push_back(child);
  return child;
}

CancelContext::Registration CancelContext::onCancel(std::function<void()> callback) {
  auto registration = std::make_shared<std::function<void()>>(std::move(callback));
  if (cancelled()) {
    (*registration)();
    return registration;
  }
  std::erase_if(callbacks_, [](const auto& weak) { return weak.expired(); });
  callbacks_.push_back(registration);
  return registration;
}

void CancelContext::cancel() {
  if (cancelled()) return;
  signal_.fire();
  // Moving the list out keeps the loop valid if a callback registers another one; that one runs at
  // once, because the signal has already fired.
  auto callbacks = std::move(callbacks_);
  for (auto& weak : callbacks) {
    if (auto callback = weak.lock()) (*callback)();
  }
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
