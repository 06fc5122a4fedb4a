#pragma once

#include <memory>

#include "base/asio.hpp"
#include "base/cancel_context.hpp"

namespace quill::platform {

// Binds the interrupts (Ctrl+C; also SIGTERM on Linux, Ctrl+Break on Windows) to a cancellation context while it
// lives: the first cancels the context; later ones are absorbed, so that they cannot cut the wind-down short.
class InterruptWatch {
 public:
  InterruptWatch(asio::any_io_executor executor, CancelContext::Ptr context);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Gives the interrupts back to their default action. Idempotent.
  void release();

 private:
  struct Watch;
  std::shared_ptr<Watch> watch_;
};

}  // namespace quill::platform
