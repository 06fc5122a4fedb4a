#pragma once

#include "base/asio.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <memory>
#include <optional>

namespace quill::http {

// The seam between the HTTP/2 server and the site: the server calls `start` once per request, many at once.
class Handler {
 public:
  virtual ~Handler() = default;
  // Returns when the answer is complete.
  virtual Task<> serve(ResponseWriter& response, Request& request) = 0;
  // Goes as far with the answer as it can without waiting, now: nothing comes back when the answer is
  // complete, else the task that completes it (awaited while `response` and `request` live). A small answer
  // so costs no coroutine at all; by default everything is left to `serve`.
  virtual std::optional<Task<>> start(ResponseWriter& response, Request& request) {
    return serve(response, request);
  }
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace quill::http
