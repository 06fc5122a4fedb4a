/*
 * Drives coroutine tests on a single thread: runCycleTest runs the io_context itself until the
 * task completes, then gives leftovers two seconds to end, while waitUntil polls from inside such
 * a task.
 */
#include "support/cycle_harness.hpp"

#include <gtest/gtest.h>

#include <exception>

namespace quill::test {

void runCycleTest(const std::function<Task<>()>& makeTask, std::chrono::steady_clock::duration limit) {
  asio::io_context io;
  bool completed = false;
  std::exception_ptr failure;
  asio::co_spawn(io, makeTask(), [&](std::exception_ptr thrown) {
    failure = thrown;
    completed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!completed && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  ASSERT_TRUE(completed) << "the test task did not complete in time";
  // Thrown here so that GoogleTest reports it as the test's failure.
  if (failure) std::rethrow_exception(failure);
  // What the task started winds down through posted completions; then nothing may be left.
  io.run_for(2s);
  // run_for leaves the context stopped only if it ran out of work; had time run out first,
  // stopped() would be false.
  EXPECT_TRUE(io.stopped()) << "work was left behind on the io_context";
}

Task<bool> waitUntil(std::function<bool()> condition, std::chrono::steady_clock::duration limit) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    tick.expires_after(1ms);
    co_await tick.async_wait(useTask);
  }
  co_return true;
}

}  // namespace quill::test
