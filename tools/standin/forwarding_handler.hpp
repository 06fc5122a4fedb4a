#pragma once

#include "http/handler.hpp"
#include "standin/visitor_port.hpp"

namespace quill::standin {

// What the visitor port does with each request, whichever protocol brought it: route it by its host to a live
// tunnel connection and forward it there, or answer 502.
class ForwardingHandler final : public http::Handler {
 public:
  explicit ForwardingHandler(RouteFinder findRoute) : findRoute_(std::move(findRoute)) {}
  Task<> serve(http::ResponseWriter& response, http::Request& request) override;

 private:
  RouteFinder findRoute_;
};

}  // namespace quill::standin
