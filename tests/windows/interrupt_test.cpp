// Ctrl+C and Ctrl+Break as the console delivers them.
#include "platform/interrupt.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

namespace quill::platform {
namespace {

using namespace std::chrono_literals;

// Runs the loop until the context is cancelled or a second passes; whether it was cancelled.
bool cancelledSoon(asio::io_context& io, const CancelContext::Ptr& context) {
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (!context->cancelled() && std::chrono::steady_clock::now() < until) {
    io.run_for(10ms);
    io.restart();
  }
  return context->cancelled();
}

TEST(WindowsInterrupt, CtrlCAndCtrlBreakCancelTheRunAndLaterOnesAreAbsorbed) {
  // A test run may have no console of its own; the events need one.
  if (::GetConsoleWindow() == nullptr) ::AllocConsole();
  for (const DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    SCOPED_TRACE(event);
    asio::io_context io;
    auto context = CancelContext::root(io.get_executor());
    InterruptWatch watch(io.get_executor(), context);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(event, 0));
    EXPECT_TRUE(cancelledSoon(io, context));
    // A second press during the wind-down must not end the process.
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(event, 0));
    io.run_for(200ms);
    watch.release();
  }
}

}  // namespace
}  // namespace quill::platform
