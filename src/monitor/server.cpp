/*
 * Serves the monitor's page, its JSON, readiness and metrics over HTTP/1.1. The accept loop starts
 * a session for each connection it takes, and a session reads one request at a time, passes it
 * through answer and writes the result until the connection ends. route picks the content, and
 * answer adds the fields that every response carries. The sessions share the Monitor and the
 * session count without locks, which holds because everything runs on the io_context's one thread.
 */
#include "monitor/server.hpp"

#include "base/spawn.hpp"
#include "monitor/monitor.hpp"
#include "monitor/page.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <optional>

namespace quill::monitor {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::size_t kMostSessions = 32;
constexpr std::size_t kLargestRequestBody = 4 * 1024;
constexpr auto kIdle = 60s;

// Starts from nothing and allows back what the page uses: its own script, its style sheet and its
// calls to the JSON endpoints. Inline script or a resource from elsewhere would not load.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

Server::Response answerWith(bhttp::status status, std::string_view type, std::string body) {
  Server::Response response(status, 11);
  response.set(bhttp::field::content_type, type);
  response.body() = std::move(body);
  return response;
}

Server::Response text(bhttp::status status, std::string_view message) {
  return answerWith(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

Server::Response json(bhttp::status status, const boost::json::value& value) {
  return answerWith(status, "application/json", boost::json::serialize(value));
}

// Takes the whole text as a decimal number or nothing: "12" gives 12, while "", "12x", "-1" and a
// value past 64 bits give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The sizes are compared first because CRYPTO_memcmp reads the same length from both sides. Its
// running time doesn't depend on where the bytes differ, so it doesn't tell how much of a guess
// was right.
bool sameToken(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

Server::Server(Monitor& monitor, asio::ip::tcp::acceptor acceptor)
    : monitor_(monitor), acceptor_(std::move(acceptor)) {}

std::uint16_t Server::port() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored).port();
}

void Server::start() { spawnLogged(acceptor_.get_executor(), acceptLoop(), "the monitor's listener"); }

// Runs until the acceptor is closed or its wait is cancelled; any other accept error is followed
// by another try. A connection over the session limit is closed without an answer, as its socket
// is destroyed at the end of the turn.
Task<> Server::acceptLoop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(useTask);
    if (!acceptor_.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors: the waiting connection keeps the acceptor ready, so pause rather than spin.
      asio::steady_timer pause(acceptor_.get_executor(), 100ms);
      co_await pause.async_wait(useTask);
      continue;
    }
    // A page is one person's: a few sessions are plenty, and a flood holds no more memory than they do.
    if (sessions_ >= kMostSessions) continue;
    spawnLogged(acceptor_.get_executor(), session(std::move(socket)), "a monitor session");
  }
}

Task<> Server::session(asio::ip::tcp::socket socket) {
  ++sessions_;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A parser serves for one message, so each request gets a new one. The buffer stays outside
    // the loop, since it may already hold the start of the next request.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kLargestRequestBody);
    stream.expires_after(kIdle);
    auto [readError, readBytes] = co_await bhttp::async_read(stream, buffer, parser, useTask);
    // A closed connection, a timeout and a request over the limits all end the session here,
    // without an answer.
    if (readError) break;
    const Request& request = parser.get();
    Response response = co_await answer(request);
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it has to run before a HEAD answer's body is emptied.
    response.prepare_payload();
    // A HEAD answer names the length of the GET answer and carries none of it.
    if (request.method() == bhttp::verb::head) response.body().clear();
    // The write gets a full kIdle of its own, so a slow answer such as a replay takes nothing from
    // it.
    stream.expires_after(kIdle);
    auto [writeError, written] = co_await bhttp::async_write(stream, response, useTask);
    if (writeError || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  --sessions_;
}

// The fields are set here and not in route, whose many exits, refusals included, would each have
// to remember them.
Task<Server::Response> Server::answer(const Request& request) {
  Response response = co_await route(request);
  response.set(bhttp::field::cache_control, "no-store");
  response.set("Content-Security-Policy", kPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  co_return response;
}

Task<Server::Response> Server::route(const Request& request) {
  // A page elsewhere may have its own name point at 127.0.0.1 (DNS rebinding); its requests still carry that
  // name, which is not ours.
  const auto host = request[bhttp::field::host];
  // Comes before every path, as the page served for "/" holds the token that permits replays.
  if (!isOwnHost(std::string_view(host.data(), host.size()), monitor_.address())) {
    co_return text(bhttp::status::forbidden, "This monitor answers only to its own address.");
  }
  const std::string_view target(request.target().data(), request.target().size());
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const bool get = request.method() == bhttp::verb::get || request.method() == bhttp::verb::head;

  // Stands ahead of the GET and HEAD check because this is the one path that takes POST.
  if (path.starts_with("/api/replay/")) {
    if (request.method() != bhttp::verb::post) co_return text(bhttp::status::method_not_allowed, "Replay by POST.");
    const auto token = request["X-Monitor-Token"];
    // A request without the field gives an empty text, which fails on its size.
    if (!sameToken(std::string_view(token.data(), token.size()), monitor_.token())) {
      co_return text(bhttp::status::forbidden, "A replay needs the page's token.");
    }
    // 12 is the length of "/api/replay/": "/api/replay/57" leaves "57".
    const auto id = number(path.substr(12));
    if (!id) co_return text(bhttp::status::not_found, "No such visit.");
    auto replayed = co_await monitor_.replay(*id);
    if (!replayed) co_return text(bhttp::status::not_found, replayed.error().message());
    boost::json::object made;
    made["id"] = *replayed;
    co_return json(bhttp::status::ok, made);
  }
  if (!get) co_return text(bhttp::status::method_not_allowed, "Only GET and HEAD.");

  if (path == "/") co_return answerWith(bhttp::status::ok, "text/html; charset=utf-8", pageHtml(monitor_.token()));
  if (path == "/app.js") co_return answerWith(bhttp::status::ok, "text/javascript; charset=utf-8", std::string(pageScript()));
  if (path == "/app.css") co_return answerWith(bhttp::status::ok, "text/css; charset=utf-8", std::string(pageStyle()));
  if (path == "/ready") {
    const int live = monitor_.live();
    boost::json::object body;
    body["live"] = live;
    // The status code alone tells a probe the answer: 200 with at least one live connection,
    // otherwise 503.
    co_return json(live > 0 ? bhttp::status::ok : bhttp::status::service_unavailable, body);
  }
  if (path == "/metrics") {
    co_return answerWith(bhttp::status::ok, "text/plain; version=0.0.4; charset=utf-8", monitor_.metrics());
  }
  if (path == "/api/status") co_return json(bhttp::status::ok, monitor_.status());
  if (path == "/api/requests") {
    std::uint64_t after = 0;
    // "after=40" lists the visits numbered 41 and up; a missing or unreadable number counts as 0.
    if (query.starts_with("after=")) after = number(query.substr(6)).value_or(0);
    boost::json::array visits;
    for (const auto& visit : monitor_.visits().all()) {
      if (visit->id > after) visits.push_back(visitJson(*visit, false));
    }
    boost::json::object kept;
    kept["visits"] = monitor_.visits().all().size();
    kept["bytes"] = monitor_.visits().bytes();
    boost::json::object body;
    body["visits"] = std::move(visits);
    body["kept"] = std::move(kept);
    co_return json(bhttp::status::ok, body);
  }
  if (path.starts_with("/api/requests/")) {
    const auto id = number(path.substr(14));
    // A malformed number and a visit no longer kept end in the same 404.
    const auto visit = id ? monitor_.visits().find(*id) : nullptr;
    if (!visit) co_return text(bhttp::status::not_found, "No such visit.");
    co_return json(bhttp::status::ok, visitJson(*visit, true));
  }
  co_return text(bhttp::status::not_found, "Not found.");
}

}  // namespace quill::monitor
