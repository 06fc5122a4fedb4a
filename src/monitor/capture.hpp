#pragma once

#include "http/handler.hpp"
#include "monitor/visits.hpp"

#include <memory>
#include <string>

namespace quill::monitor {

// Takes the visits a capturing handler made.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Keeps the visit and gives the number it is known by.
  virtual std::uint64_t recorded(std::shared_ptr<Visit> visit) = 0;
};

// `inner` with each request and answer recorded as a visit through `gateway` (the name shown for it): the
// fields with secrets hidden, the first kBodyCapture bytes of each body, sizes, status and time taken.
// Capturing copies no more than those limits: the request's fields are lent to the inner handler, not copied.
// `recorder` outlives every request.
http::HandlerPtr capturing(http::HandlerPtr inner, Recorder& recorder, std::string gateway);

// The handler that sends visit `replayOf` again through `inner`: its one request is recorded as a replay of it,
// and the number of the new visit goes to `madeId`.
http::HandlerPtr replaying(http::HandlerPtr inner, Recorder& recorder, std::uint64_t replayOf,
                           std::shared_ptr<std::uint64_t> madeId);

}  // namespace quill::monitor
