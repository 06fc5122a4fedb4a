#include "site/proxy/reverse_proxy.hpp"

#include "base/log.hpp"
#include "site/error_answer.hpp"
#include "site/proxy/headers.hpp"
#include "site/proxy/rewrite.hpp"
#include "site/proxy/transport.hpp"

#include <memory>
#include <span>
#include <variant>

namespace quill::site {
namespace {

using httpclient::ResponseHead;

constexpr std::size_t kPiece = 32 * 1024;  // the body goes on in pieces of at most this, each flushed

// Methods whose requests rarely have a body: with no declared length, one is sent only if it turns out
// to hold bytes, so that a bodiless GET does not reach the local server as a chunked one.
bool usuallyBodiless(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "DELETE", "OPTIONS", "PROPFIND", "SEARCH"}) {
    if (method == m) return true;
  }
  return false;
}

// The announced trailer names of an answer, from its "Trailer" fields.
std::string announcedTrailers(const http::Headers& headers) {
  std::string names;
  for (auto value : headers.values("Trailer")) {
    std::string_view list = value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) names += (names.empty() ? "" : ", ") + canonicalHeaderName(item);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  return names;
}

// Completes only when cancelled: the losing side of `||` for a task that must not end the race itself.
Task<> parkForever() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(useTask);
}

class ReverseProxy final : public http::Handler {
 public:
  ReverseProxy(asio::any_io_executor executor, TargetUrl target, ProxyLimits limits,
               std::optional<ProxyTransportKind> transport)
      : transport_(makeProxyTransport(std::move(executor), target, limits, transport)),
        target_(std::move(target)),
        targetText_(target_.url.redactedText()) {}

  Task<> serve(http::ResponseWriter& response, http::Request& request) override;

 private:
  struct Exchange {
    http::ResponseWriter& response;
    http::Request& request;
    std::shared_ptr<ProxyExchange> transfer;
    bool answering = false;       // the final status went out; failures from here on abort
    bool requestBodyBroke = false;  // the visitor's body failed, so the fault is not the local server's
    bool visitorLeft = false;       // the visitor went away, and the exchange was cancelled for it
  };

  Task<> relayAnswer(Exchange& exchange);
  Task<> sendRequestBody(Exchange& exchange, Bytes firstPiece);
  Task<> proxyError(Exchange& exchange, const Error& error);

  std::unique_ptr<ProxyTransport> transport_;
  RewriteTarget target_;
  std::string targetText_;  // for log lines: a password in the target never shows
};

Task<> ReverseProxy::serve(http::ResponseWriter& response, http::Request& request) {
  Exchange exchange{response, request, nullptr};

  auto outgoing = rewriteRequest(request, target_);
  if (!outgoing) {
    co_await proxyError(exchange, outgoing.error());
    co_return;
  }

  // A declared length of 0 means no body; an unknown one is looked at first for methods that rarely carry one.
  OutgoingBody body;
  Bytes firstPiece;
  if (request.contentLength) {
    const bool lengthField = outgoing->method == "POST" || outgoing->method == "PUT" || outgoing->method == "PATCH";
    body.present = *request.contentLength > 0 || lengthField;
    body.length = request.contentLength;
  } else if (usuallyBodiless(outgoing->method)) {
    firstPiece.resize(kPiece);
    auto first = co_await request.readBody(firstPiece);
    if (!first) {
      co_await proxyError(exchange, first.error());
      co_return;
    }
    firstPiece.resize(*first);
    body.present = !firstPiece.empty();
  } else {
    body.present = true;
  }
  if (outgoing->method == "HEAD") body.present = false;

  // A stream reset in the same read as its HEADERS comes here cancelled already: nothing is sent or dialled.
  if (request.cancellation()->cancelled()) {
    co_await proxyError(exchange, Error("the visitor went away", ErrorKind::cancelled));
    co_return;
  }
  auto started = transport_->start(*outgoing, body);
  if (!started) {
    co_await proxyError(exchange, started.error());
    co_return;
  }
  exchange.transfer = std::move(*started);

  if (!body.present || (body.length && *body.length == 0)) {
    if (body.present) {
      // A declared length of 0: nothing to send, so this does not wait.
      auto bodyEnded = co_await exchange.transfer->endBody();
      (void)bodyEnded;
    }
    // The visitor going away ends the exchange, and with it whatever the relay waits for; no task of its own
    // has to race the relay for that.
    auto watch = request.cancellation()->onCancel([&exchange] {
      exchange.visitorLeft = true;
      exchange.transfer->cancel(Error("the visitor went away", ErrorKind::cancelled));
    });
    co_await relayAnswer(exchange);
    co_return;
  }

  auto visitorGone = [&request]() -> Task<> { co_await request.cancellation()->done(); };
  auto ended = co_await (relayAnswer(exchange) || sendRequestBody(exchange, std::move(firstPiece)) || visitorGone());
  if (ended.index() != 2) co_return;

  // The visitor went away before the answer was complete.
  exchange.transfer->cancel(Error("the visitor went away", ErrorKind::cancelled));
  if (exchange.answering) {
    response.abandon();
  } else {
    co_await proxyError(exchange, Error("the visitor went away", ErrorKind::cancelled));
  }
}

Task<> ReverseProxy::relayAnswer(Exchange& exchange) {
  auto& response = exchange.response;
  auto& transfer = *exchange.transfer;
  ResponseHead head;
  for (;;) {
    auto next = co_await transfer.readHead();
    if (!next) {
      co_await proxyError(exchange, next.error());
      co_return;
    }
    if (!next->informational()) {
      head = std::move(*next);
      break;
    }
    // Sent on at once with its own fields, which must not linger into the final answer.
    response.header().addAll(std::move(next->headers));
    response.writeHeader(next->status);
    response.header().clear();
  }
  if (head.status == 101) {
    transfer.cancel(Error("switched protocols"));
    co_await proxyError(exchange, Error("the server switched protocols, which was not asked for"));
    co_return;
  }

  // Trailers announced where none can follow (a body of known length, or none at all) would promise the
  // visitor what never comes.
  const bool bodiless = exchange.request.methodIs("HEAD") || head.status == 204 || head.status == 304;
  const std::string trailerNames =
      !bodiless && transfer.mayCarryTrailers() ? announcedTrailers(head.headers) : std::string();
  removeHopByHopHeaders(head.headers);
  response.header().addAll(std::move(head.headers));
  if (!trailerNames.empty()) response.header().add("Trailer", trailerNames);
  response.writeHeader(head.status);
  exchange.answering = true;
  // Each awaited result is named first: g++ 12 miscompiles co_await inside conditions.
  const auto headSent = co_await response.flush();
  if (!headSent && headSent.error().is(ErrorKind::unsent)) {
    // Nothing of the answer went out (its header fields are more than HTTP/2 sends): the visitor gets the
    // 502 of a server that did not answer, and the rest of the answer is not read.
    exchange.answering = false;
    transfer.cancel(headSent.error());
    co_await proxyError(exchange, headSent.error());
    co_return;
  }
  if (!headSent) {
    transfer.cancel(Error("the visitor went away", ErrorKind::cancelled));
    response.abandon();
    co_return;
  }

  for (;;) {
    auto piece = co_await transfer.readBody(kPiece);
    if (!piece) {
      if (!exchange.requestBodyBroke && !exchange.visitorLeft) {
        logLine("the server at " + targetText_ + " broke off its answer: " + piece.error().message());
      }
      response.abandon();
      co_return;
    }
    if (piece->empty()) break;
    auto passed = co_await response.write(*piece);
    if (passed) passed = co_await response.flush();
    if (!passed) {
      transfer.cancel(Error("the visitor went away", ErrorKind::cancelled));
      response.abandon();
      co_return;
    }
  }
  for (const auto& field : transfer.trailers()) response.trailers().add(field.name, field.value);
}

Task<> ReverseProxy::sendRequestBody(Exchange& exchange, Bytes firstPiece) {
  auto& transfer = *exchange.transfer;
  auto pieceBytes = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  const std::span<std::uint8_t> piece(pieceBytes.get(), kPiece);
  bool sent = true;
  if (!firstPiece.empty()) {
    auto written = co_await transfer.writeBody(firstPiece);
    sent = written && transfer.running();
  }
  while (sent) {
    auto count = co_await exchange.request.readBody(piece);
    if (!count) {
      exchange.requestBodyBroke = true;
      transfer.cancel(count.error().wrapped("reading the request body"));
      break;
    }
    if (*count == 0) {
      auto ended = co_await transfer.endBody();
      (void)ended;
      break;
    }
    // The exchange may end before the body does (an early answer): the rest is not read.
    auto written = co_await transfer.writeBody({piece.data(), *count});
    sent = written && transfer.running();
  }
  co_await parkForever();
}

Task<> ReverseProxy::proxyError(Exchange& exchange, const Error& error) {
  logLine("the server at " + targetText_ + " didn't answer: " + error.message());
  exchange.response.header().remove("Content-Length");
  co_await site::answerError(exchange.response, exchange.request, 502,
                             "The site's own server isn't answering right now.");
}

}  // namespace

http::HandlerPtr reverseProxy(asio::any_io_executor executor, TargetUrl target, ProxyLimits limits,
                              std::optional<ProxyTransportKind> transport) {
  return std::make_shared<ReverseProxy>(std::move(executor), std::move(target), limits, transport);
}

}  // namespace quill::site
