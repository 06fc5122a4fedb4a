#include "site/error_answer.hpp"

#include <string>

namespace quill::site {

Task<Result<void>> answerError(http::ResponseWriter& response, const http::Request& request, int status,
                               std::string_view message) {
  const std::string body = std::string(message) + "\n";
  auto& header = response.header();
  header.set("Content-Type", "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  header.set("Content-Length", std::to_string(body.size()));
  response.writeHeader(status);
  if (request.methodIs("HEAD")) co_return Result<void>{};
  co_return co_await response.write(asBytes(body));
}

}  // namespace quill::site
