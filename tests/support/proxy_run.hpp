#pragma once

#include "base/asio.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

namespace quill::test {

// Runs `task` on `io` until it finishes (servers and other work on `io` keep running meanwhile) and
// gives its result; an exception escaping the task fails loudly.
template <class T>
T runTask(asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  if (io.stopped()) io.restart();
  while (!result && !failure) {
    if (io.run_one() == 0) throw std::runtime_error("the task never finished: the loop ran out of work");
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runTask(asio::io_context& io, Task<> task) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  if (io.stopped()) io.restart();
  while (!done) {
    if (io.run_one() == 0) throw std::runtime_error("the task never finished: the loop ran out of work");
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quill::test
