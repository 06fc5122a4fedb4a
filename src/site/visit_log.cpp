#include "site/visit_log.hpp"

#include "base/log.hpp"
#include "site/status_writer.hpp"
#include "site/target.hpp"

#include <utility>

namespace quill::site {
namespace {

void appendPrintable(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

class VisitLog final : public http::Handler {
 public:
  explicit VisitLog(http::HandlerPtr inner) : inner_(std::move(inner)) {}

  Task<> serve(http::ResponseWriter& response, http::Request& request) override {
    StatusWriter writer(response);
    co_await inner_->serve(writer, request);
    // An answer that broke off still had its visitor, with the status written; only a request the handler
    // gave up is no visit.
    if (!writer.abandoned()) logLine(visitLine(request, writer.status()));
  }

 private:
  http::HandlerPtr inner_;
};

}  // namespace

std::string visitLine(const http::Request& request, int status) {
  std::string line;
  appendPrintable(line, request.method);
  line += ' ';
  appendPrintable(line, request.escapedPath.empty() ? std::string_view("/") : std::string_view(request.escapedPath));
  if (request.hasQuery) {
    line += '?';
    appendPrintable(line, request.query);
  }
  line += ' ';
  line += std::to_string(status);
  return line;
}

http::HandlerPtr logged(http::HandlerPtr handler) { return std::make_shared<VisitLog>(std::move(handler)); }

}  // namespace quill::site
