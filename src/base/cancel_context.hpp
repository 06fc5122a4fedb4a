#pragma once

#include "base/asio.hpp"
#include "base/signal.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace quill {

// A cancellation context: cancelled once, by its own cancel or with its parent. Shared by the tasks
// that must stop together (the run, one serving cycle, one request).
class CancelContext : public std::enable_shared_from_this<CancelContext> {
 public:
  using Ptr = std::shared_ptr<CancelContext>;

  static Ptr root(asio::any_io_executor executor);
  // A context cancelled with this one; cancelling the child leaves this one alone.
  Ptr child();

  void cancel();
  bool cancelled() const noexcept { return signal_.fired(); }
  // Completes once the context is cancelled.
  Task<> done() { return signal_.wait(); }

  // Runs the callback when the context is cancelled (at once when it already is), while the registration
  // lives: a wait that something else can end needs no task of its own racing `done`.
  using Registration = std::shared_ptr<std::function<void()>>;
  [[nodiscard]] Registration onCancel(std::function<void()> callback);

  const asio::any_io_executor& executor() const noexcept { return executor_; }

  explicit CancelContext(asio::any_io_executor executor);

 private:
  asio::any_io_executor executor_;
  Signal signal_;
  std::vector<std::weak_ptr<CancelContext>> children_;
  std::vector<std::weak_ptr<std::function<void()>>> callbacks_;
};

// Sleeps for `span` or until the context is cancelled, whichever comes first; callers test the context after.
Task<> wait(const CancelContext::Ptr& context, std::chrono::steady_clock::duration span);

}  // namespace quill
