// serve-target [--quiet] [--port N] TARGET
//
// A development tool, not part of the program: serves TARGET (a port, an address or a folder, as the program's
// second argument) through the program's HTTP/2 server on 127.0.0.1, with prior knowledge and no TLS, so that
// real HTTP/2 clients (nghttp, h2load, curl --http2-prior-knowledge) can reach the site handler directly.
// Prints "listening on 127.0.0.1:PORT" once ready; runs until SIGINT or SIGTERM.
#include "base/asio.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "base/tcp_byte_stream.hpp"
#include "http2/server.hpp"
#include "platform/descriptor_limit.hpp"
#include "site/target.hpp"

#include <charconv>
#include <csignal>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace quill;
using namespace std::chrono_literals;

constexpr auto kAcceptRetry = 100ms;

struct Options {
  bool quiet = false;
  std::uint16_t port = 0;
  std::string target;
};

bool parsePort(std::string_view text, std::uint16_t& port) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size();
}

bool parseOptions(int argc, char** argv, Options& options) {
  bool haveTarget = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--quiet") {
      options.quiet = true;
    } else if (argument == "--port" && i + 1 < argc) {
      if (!parsePort(argv[++i], options.port)) return false;
    } else if (argument.starts_with("--port=")) {
      if (!parsePort(argument.substr(7), options.port)) return false;
    } else if (!argument.starts_with("--") && !haveTarget) {
      options.target = argument;
      haveTarget = true;
    } else {
      return false;
    }
  }
  return haveTarget;
}

class Server {
 public:
  Server(asio::io_context& io, http::HandlerPtr handler, std::uint16_t port)
      : io_(io), acceptor_(io, {asio::ip::address_v4::loopback(), port}), handler_(std::move(handler)) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  Task<> acceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(useTask);
      if (!acceptor_.is_open() || error == asio::error::operation_aborted) co_return;
      if (error) {
        // Out of descriptors, or a connection reset before it was taken. The waiting connection keeps the
        // acceptor ready, so accepting again at once would spin: pause, and serve again once some are freed.
        asio::steady_timer pause(io_, kAcceptRetry);
        co_await pause.async_wait(useTask);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      spawnLogged(io_, serveOne(std::move(socket)), "serving a connection");
    }
  }

  // Stops accepting and ends every connection; their handlers are cancelled and finish on their own.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto* stream : live_) stream->close();
  }

 private:
  Task<> serveOne(asio::ip::tcp::socket socket) {
    TcpByteStream stream(std::move(socket));
    live_.insert(&stream);
    co_await http2::serve(stream, handler_);
    live_.erase(&stream);
  }

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  http::HandlerPtr handler_;
  std::set<ByteStream*> live_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    logLine("usage: serve-target [--quiet] [--port N] TARGET");
    return 2;
  }
  enableTimePrefix();
  platform::raiseDescriptorLimit();
  asio::io_context io(1);
  auto site = site::target(io.get_executor(), options.target);
  if (!site) {
    logLine(site.error().message());
    return 1;
  }
  auto handler = options.quiet ? site->handler : site::logged(site->handler);

  std::optional<Server> server;
  try {
    server.emplace(io, handler, options.port);
  } catch (const boost::system::system_error& failure) {
    logLine("listening on 127.0.0.1:" + std::to_string(options.port) + " failed: " + failure.code().message());
    return 1;
  }
  spawnLogged(io, server->acceptLoop(), "accepting connections");
  printLine("listening on 127.0.0.1:" + std::to_string(server->port()));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer grace(io);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    server->stop();
    // Whatever still runs after a moment (a local server's idle connections) is cut off.
    grace.expires_after(1s);
    grace.async_wait([&](const boost::system::error_code&) { io.stop(); });
  });
  io.run();
  return 0;
}
