#include "platform/interrupt.hpp"

#include <windows.h>

#include <mutex>

namespace quill::platform {

struct InterruptWatch::Watch {
  asio::any_io_executor executor;
  CancelContext::Ptr context;
  bool released = false;  // read and written on the loop's thread only
};

namespace {

// The console calls its control handlers on a thread of its own; the watch is handed to the loop from there.
std::mutex watchLock;
std::shared_ptr<InterruptWatch::Watch> currentWatch;

BOOL WINAPI onConsoleControl(DWORD event) {
  // Closing the console window, logging off and shutting down go on to the default handler, which ends the
  // process at once.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::shared_ptr<InterruptWatch::Watch> watch;
  {
    std::lock_guard<std::mutex> hold(watchLock);
    watch = currentWatch;
  }
  if (!watch) return FALSE;
  // Later presses during the wind-down are taken here too, so they cannot cut it short.
  asio::post(watch->executor, [watch] {
    if (!watch->released) watch->context->cancel();
  });
  return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch(asio::any_io_executor executor, CancelContext::Ptr context)
    : watch_(std::make_shared<Watch>(Watch{std::move(executor), std::move(context)})) {
  {
    std::lock_guard<std::mutex> hold(watchLock);
    currentWatch = watch_;
  }
  ::SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

InterruptWatch::~InterruptWatch() { release(); }

void InterruptWatch::release() {
  if (watch_->released) return;
  watch_->released = true;
  ::SetConsoleCtrlHandler(&onConsoleControl, FALSE);
  std::lock_guard<std::mutex> hold(watchLock);
  if (currentWatch == watch_) currentWatch.reset();
}

}  // namespace quill::platform
