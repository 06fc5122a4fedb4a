#include "platform/interrupt.hpp"

#include <csignal>

namespace quill::platform {

// Shared with the pending wait, which may complete after the InterruptWatch itself is gone.
struct InterruptWatch::Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::any_io_executor executor, CancelContext::Ptr context)
      : signals(std::move(executor), SIGINT, SIGTERM), context(std::move(context)) {}

  void arm() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& error, int) {
      if (error || self->released) return;
      self->context->cancel();
      self->arm();
    });
  }

  asio::signal_set signals;
  CancelContext::Ptr context;
  bool released = false;
};

InterruptWatch::InterruptWatch(asio::any_io_executor executor, CancelContext::Ptr context)
    : watch_(std::make_shared<Watch>(std::move(executor), std::move(context))) {
  watch_->arm();
}

InterruptWatch::~InterruptWatch() { release(); }

void InterruptWatch::release() {
  if (watch_->released) return;
  watch_->released = true;
  boost::system::error_code ignored;
  // Removing the registrations restores the default action at once; the pending wait ends as aborted.
  watch_->signals.clear(ignored);
  watch_->signals.cancel(ignored);
}

}  // namespace quill::platform
