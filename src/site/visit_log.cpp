#include "site/visit_log.hpp"

#include "base/log.hpp"
#include "site/status_writer.hpp"
#include "site/target.hpp"

#include <memory>
#include <optional>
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

  std::optional<Task<>> start(http::ResponseWriter& response, http::Request& request) override {
    // On the heap, so that it outlives this call when the inner handler has more to do.
    auto writer = std::make_unique<StatusWriter>(response);
    auto rest = inner_->start(*writer, request);
    if (!rest) {
      logVisit(request, *writer);
      return std::nullopt;
    }
    return finishVisit(std::move(writer), std::move(*rest), request);
  }

 private:
  static Task<> finishVisit(std::unique_ptr<StatusWriter> writer, Task<> rest, http::Request& request) {
    co_await std::move(rest);
    logVisit(request, *writer);
  }

  // An answer that broke off still had its visitor, with the status written; only a request the handler
  // gave up is no visit.
  static void logVisit(const http::Request& request, const StatusWriter& writer) {
    if (!writer.abandoned()) logLine(visitLine(request, writer.status()));
  }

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
