/*
 * Looks up a route for the request's host, then awaits the forwarding on the session found, or the
 * no-tunnel answer when the route has no session.
 */
#include "standin/forwarding_handler.hpp"

#include "standin/no_live_tunnel.hpp"
#include "standin/visitor_host.hpp"

namespace quill::standin {

Task<> ForwardingHandler::serve(http::ResponseWriter& response, http::Request& request) {
  const std::string host = visitorHost(request.authority);
  Route route = findRoute_(host);
  if (!route.session) {
    co_await answerNoLiveTunnel(response, host);
    co_return;
  }
  co_await route.session->forward(response, request, route.domain);
}

}  // namespace quill::standin
