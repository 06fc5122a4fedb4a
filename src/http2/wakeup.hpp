#pragma once

#include "base/asio.hpp"

#include <optional>

namespace quill::http2 {

// A re-armable wake-up for one waiting coroutine on one io_context. `notify` is idempotent and never runs
// the waiter inline (Asio posts the completion), so protocol callbacks may call it freely.
class Wakeup {
 public:
  void notify();
  // Returns after a `notify` that came while waiting, or when the awaiting coroutine is cancelled;
  // callers test their condition again either way. One waiter at a time.
  Task<> wait();

 private:
  // Made by the first wait, on the waiter's executor: most per-stream wake-ups are never waited on, and a
  // timer, or even a copy of an executor kept for one, costs its making and its unmaking with every stream.
  // Never expires by itself; notify() cancels it.
  std::optional<asio::steady_timer> timer_;
  bool waiting_ = false;
};

}  // namespace quill::http2
