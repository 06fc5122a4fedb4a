#pragma once

#include "base/asio.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <memory>

namespace quill::http {

// The seam between the HTTP/2 server and the site: called once per request, many at once;
// returns when the answer is complete.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<> serve(ResponseWriter& response, Request& request) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace quill::http
