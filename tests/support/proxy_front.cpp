/*
 * Accepts loopback connections and serves each one as HTTP/2 through the given handler, in a
 * coroutine of its own. The coroutines share State by shared_ptr, so the handler and the set of
 * live streams last as long as a connection still uses them. `stop()` closes the acceptor, which
 * ends the accept loop, and then the live streams.
 */
#include "support/proxy_front.hpp"

#include "base/spawn.hpp"
#include "base/tcp_byte_stream.hpp"
#include "http2/server.hpp"

namespace quill::test {
namespace {

using asio::ip::tcp;

Task<> serveConnection(tcp::socket socket, std::shared_ptr<ProxyFront::State> state) {
  TcpByteStream stream(std::move(socket));
  // Registered so that `stop()` can close it; the pointer refers to a local of this coroutine.
  state->live.insert(&stream);
  co_await http2::serve(stream, state->handler);
  state->live.erase(&stream);
}

Task<> acceptLoop(tcp::acceptor& acceptor, std::shared_ptr<ProxyFront::State> state) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(useTask);
    // Closing the acceptor ends the pending accept with an error, and the loop leaves here.
    if (error) co_return;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ++state->connections;
    spawnLogged(acceptor.get_executor(), serveConnection(std::move(socket), state), "proxy front connection");
  }
}

}  // namespace

ProxyFront::ProxyFront(asio::any_io_executor executor, http::HandlerPtr handler)
    : acceptor_(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  port_ = acceptor_.local_endpoint().port();
  spawnLogged(executor, acceptLoop(acceptor_, state_), "proxy front");
}

ProxyFront::~ProxyFront() { stop(); }

void ProxyFront::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto* stream : state_->live) stream->close();
}

}  // namespace quill::test
