#include "platform/interrupt.hpp"

#include "platform/console_control.hpp"

#include <windows.h>

#include <functional>
#include <mutex>

namespace quill::platform {

struct InterruptWatch::Watch {
  asio::any_io_executor executor;
  CancelContext::Ptr context;
  bool released = false;  // read and written on the loop's thread only
};

namespace {

// The console calls its control handlers on a thread of its own; the interrupt is handed to the loop from there.
std::mutex interruptLock;
std::function<void()> currentInterrupt;

BOOL WINAPI onConsoleControl(DWORD event) { return handleConsoleControl(event) ? TRUE : FALSE; }

}  // namespace

bool handleConsoleControl(unsigned long event) {
  // Closing the console window, logging off and shutting down go on to the default handler, which ends the
  // process at once.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return false;
  std::lock_guard<std::mutex> hold(interruptLock);
  if (!currentInterrupt) return false;
  // Later presses during the wind-down are taken here too, so they cannot cut it short.
  currentInterrupt();
  return true;
}

InterruptWatch::InterruptWatch(asio::any_io_executor executor, CancelContext::Ptr context)
    : watch_(std::make_shared<Watch>(Watch{std::move(executor), std::move(context)})) {
  {
    std::lock_guard<std::mutex> hold(interruptLock);
    currentInterrupt = [watch = watch_] {
      asio::post(watch->executor, [watch] {
        if (!watch->released) watch->context->cancel();
      });
    };
  }
  ::SetConsoleCtrlHandler(&onConsoleControl, TRUE);
}

InterruptWatch::~InterruptWatch() { release(); }

void InterruptWatch::release() {
  if (watch_->released) return;
  watch_->released = true;
  ::SetConsoleCtrlHandler(&onConsoleControl, FALSE);
  std::lock_guard<std::mutex> hold(interruptLock);
  currentInterrupt = nullptr;
}

}  // namespace quill::platform
