#pragma once

#include "base/asio.hpp"
#include "base/log.hpp"

#include <exception>
#include <string>

namespace quill {

// Logs an exception that escaped a task: "<what> failed: <reason>". Such an exception is a bug; it is never
// lost silently.
inline void logTaskFailure(const char* what, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logLine(std::string(what) + " failed: " + e.what());
  } catch (...) {
    logLine(std::string(what) + " failed");
  }
}

// Starts a task that nobody awaits; an exception escaping it is logged.
template <class Executor, class T>
void spawnLogged(Executor&& executor, Task<T> task, const char* what) {
  asio::co_spawn(std::forward<Executor>(executor), std::move(task), [what](std::exception_ptr failure, auto&&...) {
    if (failure) logTaskFailure(what, failure);
  });
}

}  // namespace quill
