/*
 * Runs a small HTTP/1.1 server on the caller's executor, so it makes progress only while that
 * executor's loop is being run. The constructor opens the listener and spawns the accept loop,
 * which spawns a session for each connection. A session does the TLS handshake if a certificate
 * was given, then hands its stream to one exchange, which records the request and sends the answer
 * stored for its path. The coroutines share one State with the server object through a shared_ptr,
 * so one that is still pending can outlive that object. Nothing locks State.
 */
#include "support/zone_list_server.hpp"

#include "base/spawn.hpp"

#include <boost/asio/ssl.hpp>

#include <optional>

namespace quill::test {

struct ZoneListServer::State {
  explicit State(asio::any_io_executor executor)
      : acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0}),
        port(acceptor.local_endpoint().port()),
        stopped(executor) {
    // A wait on this timer does not run out by itself: it ends when stop() cancels it.
    stopped.expires_at(asio::steady_timer::time_point::max());
  }

  asio::ip::tcp::acceptor acceptor;
  // Read from the bound acceptor, so it must stay declared after it: members are built in
  // declaration order.
  unsigned short port;
  asio::steady_timer stopped;  // cancelled by stop(); hanging exchanges wait on it
  std::optional<asio::ssl::context> tls;
  std::map<std::string, ZoneListAnswer> answers;
  std::vector<ZoneListRequest> requests;
  // Weak, so a finished session still frees its socket, while stop() can reach those in use.
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets;
};

namespace {

using State = ZoneListServer::State;

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

template <class Stream>
Task<> exchange(std::shared_ptr<State> state, Stream& stream, bool resumedSession) {
  std::string head;
  auto [readError, headLength] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", useTask);
  if (readError) co_return;
  // The read may take in bytes past the blank line; the recorded head ends with it.
  head.resize(headLength);
  // In "GET /v1/zone HTTP/1.1" the path starts at 4 and the next space is at 12, giving 8
  // characters.
  const auto pathStart = head.find(' ') + 1;
  const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
  // Recorded before the answer is chosen, so hanging and unknown paths are counted too.
  state->requests.push_back({path, head, resumedSession});

  auto found = state->answers.find(path);
  const ZoneListAnswer answer = found != state->answers.end() ? found->second : ZoneListAnswer{404, {}, "", false};
  if (answer.hang) {
    co_await state->stopped.async_wait(useTask);
    co_return;
  }
  std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
  response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  response += answer.body;
  co_await asio::async_write(stream, asio::buffer(response), useTask);
}

Task<> session(std::shared_ptr<State> state, std::shared_ptr<asio::ip::tcp::socket> socket) {
  if (!state->tls) {
    co_await exchange(state, *socket, false);
  } else {
    // The stream only refers to the socket, so stop() can still close it underneath a handshake or
    // exchange.
    asio::ssl::stream<asio::ip::tcp::socket&> tls(*socket, *state->tls);
    auto [handshakeError] = co_await tls.async_handshake(asio::ssl::stream_base::server, useTask);
    if (!handshakeError) co_await exchange(state, tls, SSL_session_reused(tls.native_handle()) == 1);
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

Task<> acceptLoop(std::shared_ptr<State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(useTask);
    if (error) co_return;
    auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    state->sockets.push_back(shared);
    spawnLogged(state->acceptor.get_executor(), session(state, shared), "test list server session");
  }
}

}  // namespace

ZoneListServer::ZoneListServer(asio::any_io_executor executor, const ZoneTestAuthority* authority)
    : state_(std::make_shared<State>(executor)) {
  if (authority != nullptr) {
    // Filled in before the accept loop is spawned, as sessions choose between TLS and plain by it.
    auto& tls = state_->tls.emplace(asio::ssl::context::tls_server);
    tls.use_certificate_chain(asio::buffer(authority->serverCertificatePem()));
    tls.use_private_key(asio::buffer(authority->serverKeyPem()), asio::ssl::context::pem);
  }
  spawnLogged(executor, acceptLoop(state_), "test list server");
}

ZoneListServer::~ZoneListServer() { stop(); }

void ZoneListServer::answer(const std::string& path, ZoneListAnswer answer) {
  state_->answers[path] = std::move(answer);
}

std::string ZoneListServer::url(const std::string& path) const {
  // By name over TLS: Schannel matches the certificate's DNS names only, not its addresses.
  return std::string(state_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(state_->port) + path;
}

const std::vector<ZoneListRequest>& ZoneListServer::requests() const { return state_->requests; }

// Can run twice, from a test and again from the destructor: closing what is already closed does
// nothing.
void ZoneListServer::stop() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  state_->stopped.cancel();
  for (auto& weak : state_->sockets) {
    if (auto socket = weak.lock()) socket->close(ignored);
  }
}

}  // namespace quill::test
