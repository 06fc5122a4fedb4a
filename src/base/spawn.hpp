#pragma once

#include "base/asio.hpp"
#include "base/log.hpp"

#include <exception>
#include <string>

namespace quill {

// Starts a task that nobody awaits. An exception escaping it is a bug; it is logged, never lost silently.
template <class Executor, class T>
void spawnLogged(Executor&& executor, Task<T> task, const char* what) {
  asio::co_spawn(std::forward<Executor>(executor), std::move(task), [what](std::exception_ptr failure, auto&&...) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logLine(std::string(what) + " failed: " + e.what());
    } catch (...) {
      logLine(std::string(what) + " failed");
    }
  });
}

}  // namespace quill
