/*
 * Checks, with timers that fix who asks when, that a coroutine mutex serves waiters in order and
 * passes over one that was cancelled, each test ending with the lock free.
 */
#include "qwin/async_mutex.hpp"
#include "support/qwin_loopback.hpp"

#include <gtest/gtest.h>

namespace quill::qwin {
namespace {

using namespace quill::testing;

Task<> sleepFor(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(useTask);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  runQwinTask([]() -> Task<> {
    AsyncMutex mutex;
    std::string order;
    auto holder = [&](char name, std::chrono::milliseconds start) -> Task<> {
      co_await sleepFor(start);
      auto guard = co_await mutex.lock();
      EXPECT_TRUE(guard);
      // The name is written on both sides of a sleep, so a second holder getting in would show up
      // as "abab" instead of "aabb". The 5ms hold also lets the later starters queue up.
      order.push_back(name);
      co_await sleepFor(5ms);
      order.push_back(name);
    };
    co_await (holder('a', 0ms) && holder('b', 1ms) && holder('c', 2ms) && holder('d', 3ms));
    EXPECT_EQ(order, "aabbccdd");
    EXPECT_FALSE(mutex.locked());
  }());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
  runQwinTask([]() -> Task<> {
    AsyncMutex mutex;
    auto held = co_await mutex.lock();
    EXPECT_TRUE(held);
    // The waiter loses a race against a timer and goes away without the lock.
    auto outcome = co_await (mutex.lock() || sleepFor(10ms));
    // Index 1 is the timer's branch of the race.
    EXPECT_EQ(outcome.index(), 1u);
    // The guard is a temporary, so the lock is released again before the result is returned.
    auto later = [&]() -> Task<bool> { co_return bool(co_await mutex.lock()); };
    auto releaser = [&]() -> Task<> {
      co_await sleepFor(5ms);
      held.value().release();
    };
    const bool gotIt = co_await (later() && releaser());
    EXPECT_TRUE(gotIt);
    EXPECT_FALSE(mutex.locked());
  }());
}

}  // namespace
}  // namespace quill::qwin
