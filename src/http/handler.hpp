#pragma once

#include "base/asio.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace quill::http {

// The seam between the HTTP/2 server and the site: the server calls `start` once per request, many at once.
// A handler overrides one of the two or both; each is otherwise made of the other.
class Handler {
 public:
  virtual ~Handler() = default;
  // Returns when the answer is complete.
  virtual Task<> serve(ResponseWriter& response, Request& request) {
    if (auto rest = start(response, request)) co_await std::move(*rest);
  }
  // Goes as far with the answer as it can without waiting, now: nothing comes back when the answer is
  // complete, else the task that completes it (awaited while `response` and `request` live). A small answer
  // so costs no coroutine at all.
  virtual std::optional<Task<>> start(ResponseWriter& response, Request& request) {
    return serve(response, request);
  }
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace quill::http
