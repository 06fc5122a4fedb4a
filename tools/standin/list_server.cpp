/*
 * Speaks HTTP/1.1 on the list port, over plain TCP or TLS, and answers from the state held in the
 * shared Network. Each accepted connection gets a coroutine of its own, which reads a request,
 * picks the list or the control answer by its target, and writes the response before it reads the
 * next. Control commands change the same Network that list answers read, so a mode or name set
 * over one connection shows in later list requests on another. Nothing is locked, because
 * everything runs on the one io_context thread.
 */
#include "standin/list_server.hpp"

#include "base/spawn.hpp"
#include "standin/listeners.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>

namespace quill::standin {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kListPath = "/v1/zone";
// The closing slash is part of the match: "/control/status" goes to the control API, while a bare
// "/control" is answered 404.
constexpr std::string_view kControlPrefix = "/control/";

Response textAnswer(const Request& request, http::status status, std::string body,
                    std::string_view type = "text/plain") {
  // The version goes in first because Beast's keep_alive() depends on it when choosing the
  // Connection header: HTTP/1.0 closes by default, HTTP/1.1 stays open.
  Response response(status, request.version());
  response.set(http::field::content_type, type);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set; on a kept
  // connection the client needs it to find the end of the answer.
  response.prepare_payload();
  return response;
}

// Waits until the client closes: what a list server that hangs looks like from outside.
template <class Stream>
Task<> waitForClose(Stream& stream) {
  std::array<std::uint8_t, 512> ignored;
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(ignored), useTask);
    // Bytes that arrive are dropped and the wait goes on; a read error, end of stream included, is
    // the one way out.
    if (error) co_return;
  }
}

// The answer to GET /v1/zone, or nothing when the list hangs.
template <class Stream>
Task<std::optional<Response>> listAnswer(Network& network, const Request& request, Stream& stream) {
  // Counted before the method and the mode are looked at, so requests that are refused, failed or
  // left hanging show up in "list_requests" too.
  network.countListRequest();
  if (request.method() != http::verb::get) {
    co_return textAnswer(request, http::status::method_not_allowed, "use GET\n");
  }
  // A copy, not a reference: a control command on another connection may replace the mode while
  // this request is suspended in a wait below.
  const auto mode = network.listMode();
  switch (mode.kind) {
    case ListMode::Kind::hang:
      network.log("list: hanging on purpose");
      co_await waitForClose(stream);
      co_return std::nullopt;
    case ListMode::Kind::fail:
      network.log("list: answering " + std::to_string(mode.status) + " on purpose");
      co_return textAnswer(request, static_cast<http::status>(mode.status), "the list is unavailable\n");
    case ListMode::Kind::slow: {
      // Only this coroutine waits; other connections are served meanwhile. Afterwards the request
      // takes the same path as ok.
      asio::steady_timer delay(stream.get_executor(), mode.delay);
      co_await delay.async_wait(useTask);
      break;
    }
    case ListMode::Kind::ok:
      break;
  }
  // Built after any delay, so a slow answer carries the list as it stands when it is sent,
  // including names registered during the wait.
  auto list = network.signedList();
  network.log("list: sent " + std::to_string(list.body.size()) + " bytes");
  auto response = textAnswer(request, http::status::ok, std::move(list.body), "application/json");
  // The signature covers the exact body bytes, so the body must reach the response unchanged after
  // signedList() made the pair.
  response.set("Qil-Signature", list.signature);
  co_return response;
}

// Turns the request's method and target into a command and carries it out. Both a command that
// does not parse and one that Network::apply rejects come back as 400 with the reason as the body,
// and the connection stays usable if the client asked for that.
Response controlAnswer(Network& network, const Request& request) {
  const auto target = std::string_view(request.target().data(), request.target().size());
  auto command = parseControl(std::string_view(request.method_string().data(), request.method_string().size()),
                              target);
  if (!command) {
    network.log("control: " + std::string(target) + ": " + command.error().message());
    return textAnswer(request, http::status::bad_request, command.error().message() + "\n");
  }
  // Status is answered here because apply() returns success or an error and has no way to hand
  // back the JSON.
  if (std::holds_alternative<control::Status>(*command)) {
    return textAnswer(request, http::status::ok, network.statusJson(), "application/json");
  }
  if (auto applied = network.apply(*command); !applied) {
    network.log("control: " + std::string(target) + ": " + applied.error().message());
    return textAnswer(request, http::status::bad_request, applied.error().message() + "\n");
  }
  network.log("control: " + std::string(target));
  return textAnswer(request, http::status::ok, "ok\n");
}

template <class Stream>
Task<> serveExchanges(std::shared_ptr<Network> network, Stream& stream) {
  // Outlives the single request: a read may take in the start of the next one, and those bytes
  // must still be there on the next turn of the loop. The Request is new each time, so no headers
  // or body carry over.
  boost::beast::flat_buffer buffer;
  for (;;) {
    Request request;
    auto [readError, n] = co_await http::async_read(stream, buffer, request, useTask);
    if (readError) break;
    const auto target = std::string_view(request.target().data(), request.target().size());
    std::optional<Response> response;
    // The query is cut off before comparing, so "/v1/zone?x=1" matches. Without a '?', find()
    // gives npos and substr() keeps the whole target.
    if (target.substr(0, target.find('?')) == kListPath) {
      response = co_await listAnswer(*network, request, stream);
    } else if (target.starts_with(kControlPrefix)) {
      response = controlAnswer(*network, request);
    } else {
      response = textAnswer(request, http::status::not_found, "not found\n");
    }
    // Empty only when the list hung and the client has since closed, so there is nobody left to
    // write to.
    if (!response) break;
    auto [writeError, written] = co_await http::async_write(stream, *response, useTask);
    if (writeError || !response->keep_alive()) break;
  }
}

// Takes the socket by value so that it lives in this coroutine's frame for as long as
// serveExchanges refers to it.
Task<> serveConnection(std::shared_ptr<Network> network, tcp::socket socket) {
  co_await serveExchanges(std::move(network), socket);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

Task<> serveTlsConnection(std::shared_ptr<Network> network, tcp::socket socket,
                          std::shared_ptr<asio::ssl::context> tls) {
  {
    // The stream refers to the socket without owning it. The enclosing block ends the stream
    // first, while the socket it points to still exists to be closed.
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, useTask);
    if (handshakeError) {
      network->log("list over TLS: handshake failed: " + handshakeError.message());
    } else {
      // Closed without a TLS shutdown, as the plain list closes: a client that never answers one could hold it.
      co_await serveExchanges(network, stream);
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

Task<> serveListOverTls(std::shared_ptr<Network> network, tcp::acceptor& acceptor,
                        std::shared_ptr<asio::ssl::context> tls) {
  // The connection is spawned, not awaited, so a slow or hanging client does not hold up the next
  // accept. The acceptor is held by reference and must outlive the returned task.
  return acceptEach(acceptor, [network, tls, executor = acceptor.get_executor()](tcp::socket socket) {
    spawnLogged(executor, serveTlsConnection(network, std::move(socket), tls), "list connection over TLS");
  });
}

Task<> serveList(std::shared_ptr<Network> network, tcp::acceptor& acceptor) {
  // Closing the acceptor ends this loop alone; connections already spawned hold their own share of
  // `network` and carry on.
  return acceptEach(acceptor, [network, executor = acceptor.get_executor()](tcp::socket socket) {
    spawnLogged(executor, serveConnection(network, std::move(socket)), "list connection");
  });
}

}  // namespace quill::standin
