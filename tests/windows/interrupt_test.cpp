// Ctrl+C and Ctrl+Break as the console delivers them.
#include "platform/interrupt.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/console_control.hpp"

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
  for (const unsigned long event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(event);
    asio::io_context io;
    auto context = CancelContext::root(io.get_executor());
    InterruptWatch watch(io.get_executor(), context);
    EXPECT_TRUE(handleConsoleControl(event));
    EXPECT_TRUE(cancelledSoon(io, context));
    // A second press during the wind-down is taken too, so the default handler cannot end the process.
    EXPECT_TRUE(handleConsoleControl(event));
    watch.release();
    EXPECT_FALSE(handleConsoleControl(event));
  }
}

TEST(WindowsInterrupt, ClosingTheWindowOrLoggingOffIsLeftToTheSystem) {
  asio::io_context io;
  auto context = CancelContext::root(io.get_executor());
  InterruptWatch watch(io.get_executor(), context);
  for (const unsigned long event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    EXPECT_FALSE(handleConsoleControl(event));
  }
  io.run_for(50ms);
  EXPECT_FALSE(context->cancelled());
}

// The console's own delivery: needs a console, which a test run has only on a terminal.
TEST(WindowsInterrupt, TheConsolesCtrlCReachesTheWatch) {
  if (::GetConsoleWindow() == nullptr && !::AllocConsole()) GTEST_SKIP() << "no console to deliver Ctrl+C";
  asio::io_context io;
  auto context = CancelContext::root(io.get_executor());
  InterruptWatch watch(io.get_executor(), context);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
  EXPECT_TRUE(cancelledSoon(io, context));
}

}  // namespace
}  // namespace quill::platform
