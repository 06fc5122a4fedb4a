#pragma once

#include "base/asio.hpp"
#include "support/descriptors.hpp"

#include <chrono>
#include <functional>

namespace quill::test {

using namespace std::chrono_literals;

// Runs the task made by `makeTask` on a fresh io_context and fails the test when it has not completed within
// `limit`. Once it completed, everything it started must have ended too: work left on the io_context (a
// timer, a socket wait, a task) fails the test as a leak.
void runCycleTest(const std::function<Task<>()>& makeTask, std::chrono::steady_clock::duration limit = 10s);

// Polls `condition` every millisecond; false when it did not hold within `limit`.
Task<bool> waitUntil(std::function<bool()> condition, std::chrono::steady_clock::duration limit = 5s);

}  // namespace quill::test
