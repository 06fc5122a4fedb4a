/*
 * Clears whatever fields the response already carries, then answers 502 with a plain text body
 * whose exact byte count goes out as Content-Length.
 */
#include "standin/no_live_tunnel.hpp"

#include <string>

namespace quill::standin {

Task<> answerNoLiveTunnel(http::ResponseWriter& response, std::string_view domain) {
  const std::string text = "no live tunnel for " + std::string(domain) + "\n";
  response.header().clear();
  response.header().set("Content-Type", "text/plain; charset=utf-8");
  response.header().set("Content-Length", std::to_string(text.size()));
  response.writeHeader(502);
  co_await response.write(asBytes(text));
}

}  // namespace quill::standin
