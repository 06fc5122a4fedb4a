// The stand-in of the Quillmere web on loopback: the signed domain list with its control API, N gateways, the
// visitor port and the pipe port, on one io_context thread until SIGINT or SIGTERM.

#include "app/site_key.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "standin/gateway.hpp"
#include "standin/list_server.hpp"
#include "standin/listeners.hpp"
#include "standin/network.hpp"
#include "standin/options.hpp"
#include "standin/pipe_port.hpp"
#include "standin/visitor_port.hpp"

#include <boost/asio/ssl/context.hpp>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quill;
using namespace quill::standin;
using tcp = asio::ip::tcp;

// Exit statuses: a script can tell a start that failed (1) from a command line that was not
// understood (2).
constexpr int kStatusFatal = 1;
constexpr int kStatusUsage = 2;

// Returns the status instead of exiting, so that callers write `return fatal(...)` and their
// locals are still destroyed.
int fatal(const std::string& message) {
  logLine("standin: " + message);
  return kStatusFatal;
}

// A key file named on the command line is kept between runs, so that a settings folder's list floor and the
// program's copy of the list-signing key stay valid; its folder is made when missing, as on a fresh clone.
Result<Ed25519Key> listKey(const std::string& file) {
  // Without a file the key lasts for one run, and the "zone-keys" line differs at each start.
  if (file.empty()) return ed25519Generate();
  const std::filesystem::path path(file);
  // A bare file name such as "list.key" has no parent path, and there is no folder to make.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return Error("mkdir " + path.parent_path().string() + ": " + error.message());
  }
  return app::loadKey(path);
}

// Asks the socket, not the options, so a port given as 0 is reported as the one the system picked.
// Throws on a closed acceptor, so call it while the acceptor is open.
std::string portOf(const tcp::acceptor& acceptor) { return std::to_string(acceptor.local_endpoint().port()); }

// Loads the certificate chain before the private key: OpenSSL then checks the key against the
// certificate already there, and a pair that does not match fails at start-up instead of at each
// handshake. Errors name the file concerned.
Result<std::shared_ptr<asio::ssl::context>> listTls(const Options& options) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code error;
  tls->use_certificate_chain_file(options.listCertificateFile, error);
  if (error) return Error(options.listCertificateFile + ": " + error.message());
  tls->use_private_key_file(options.listPrivateKeyFile, asio::ssl::context::pem, error);
  if (error) return Error(options.listPrivateKeyFile + ": " + error.message());
  return tls;
}

// Makes the keys, opens every port, and only then builds the Network and spawns the servers, so a
// port that is taken ends the run before anything is served or printed. `io` is declared first
// because the acceptors and the signal set must not outlive it.
int runStandin(const Options& options) {
  asio::io_context io;
  auto executor = io.get_executor();

  auto signingKey = listKey(options.listKeyFile);
  if (!signingKey) return fatal(signingKey.error().message());
  auto staticKey = noise::generateKeyPair();
  if (!staticKey) return fatal(staticKey.error().message());

  std::vector<std::string> addresses;
  for (int i = 0; i < options.gateways; ++i) addresses.push_back(gatewayAddress(i));
  // All gateways share one port, since the tunnel program is given a single QIL_TUNNEL_PORT for
  // every address in the list.
  auto gateways = listenOnAll(executor, addresses, options.tunnelPort);
  if (!gateways) return fatal(gateways.error().message());
  auto list = listenOn(executor, "127.0.0.1", options.listPort);
  if (!list) return fatal(list.error().message());
  auto visitors = listenOn(executor, "127.0.0.1", options.visitorPort);
  if (!visitors) return fatal(visitors.error().message());
  auto pipe = listenOn(executor, "127.0.0.1", options.pipePort);
  if (!pipe) return fatal(pipe.error().message());
  // Stays empty unless a certificate file is named. Declared out here, not inside the `if`,
  // because serveListOverTls keeps a reference to the acceptor until the run ends.
  std::optional<tcp::acceptor> tlsList;
  std::shared_ptr<asio::ssl::context> tls;
  if (!options.listCertificateFile.empty()) {
    auto loaded = listTls(options);
    if (!loaded) return fatal(loaded.error().message());
    tls = std::move(*loaded);
    auto listening = listenOn(executor, "127.0.0.1", options.tlsListPort);
    if (!listening) return fatal(listening.error().message());
    tlsList.emplace(std::move(*listening));
  }

  // The keys are moved in, so from here on the public keys are read from `network`. The addresses
  // are copied, as they are printed further down.
  auto network = std::make_shared<Network>(executor, std::move(*signingKey), std::move(*staticKey), addresses,
                                           options.pipeHold, options.quiet);
  for (int i = 0; i < options.gateways; ++i) {
    spawnLogged(executor, serveGateway(network, i, (*gateways)[i]), "gateway");
  }
  spawnLogged(executor, serveList(network, *list), "list server");
  if (tlsList) spawnLogged(executor, serveListOverTls(network, *tlsList, tls), "list server over TLS");
  spawnLogged(executor, servePipe(network, *pipe), "pipe port");
  spawnLogged(executor,
              serveVisitors(*visitors,
                            [network](std::string_view host) {
                              // Looked up for each call with the visitor's host, so a tunnel that
                              // came or went since the last request counts at once. The route is
                              // handed back even when it has no session; only the log line
                              // differs.
                              auto route = network->pool().findRoute(host);
                              network->log(route.session ? "visitor: " + std::string(host) + " → " + route.domain
                                                         : "visitor: no live tunnel for " + std::string(host));
                              return route;
                            }),
              "visitor port");

  // Bound before "ready", so that a signal sent as soon as the line is read already finds it.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Captures the locals by reference, which holds because io.run() is called within this same
  // function. An error means that the wait was cancelled, not that a signal came.
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    boost::system::error_code ignored;
    for (auto& acceptor : *gateways) acceptor.close(ignored);
    list->close(ignored);
    if (tlsList) tlsList->close(ignored);
    visitors->close(ignored);
    pipe->close(ignored);
    network->pool().closeAll();
    // Makes io.run() return without waiting for coroutines still suspended, such as a list request
    // that hangs on purpose.
    io.stop();
  });

  const std::string listPort = portOf(*list);
  printLine("zone-url http://127.0.0.1:" + listPort + "/v1/zone");
  if (tlsList) printLine("zone-url-tls https://127.0.0.1:" + portOf(*tlsList) + "/v1/zone");
  printLine("zone-keys " + network->listPublicKey());
  // The first gateway's port stands for all, as listenOnAll put them on the same one.
  printLine("tunnel-port " + portOf(gateways->front()));
  for (const auto& address : addresses) printLine("gateway " + address);
  printLine("visitors 127.0.0.1:" + portOf(*visitors));
  printLine("pipe 127.0.0.1:" + portOf(*pipe));
  printLine("control http://127.0.0.1:" + listPort + "/control");
  // Printed before io.run(), yet a client may connect at once: the ports are already listening,
  // and the system queues connections until the accept loops run.
  printLine("ready");
  // For a person at the terminal; scripts read the lines above, up to "ready".
  const std::string visitorPort = portOf(*visitors);
  // Uses the ports actually bound and the current list key, so the commands can be pasted as they
  // are, apart from KEY.
  writeWhole(STDOUT_FILENO,
             "\nIn the terminal that runs quillmere-tunnel, paste:\n\n"
             "  export QIL_TUNNEL_ZONE_URL=http://127.0.0.1:" + listPort + "/v1/zone QIL_TUNNEL_ZONE_KEYS=" +
                 network->listPublicKey() + " QIL_TUNNEL_PORT=" + portOf(gateways->front()) +
                 "\n\n"
                 "Register the key it prints (here, not at the registry site):\n\n"
                 "  curl -X POST -G --data-urlencode domain=my-site.qil --data-urlencode tunnel=KEY http://127.0.0.1:" +
                 listPort + "/control/name\n\n"
                 "Visit the site by its name (curl and browsers take any name.localhost for this computer):\n\n"
                 "  curl http://my-site.qil.localhost:" + visitorPort + "/\n\n");

  // The servers do their work inside this call, on this thread. It returns once the signal handler
  // stops the context, which counts as a normal end.
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name. The test on argc covers an empty argument vector, where starting at
  // argv + 1 would lie past the end of the range.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto line = parseCommandLine(args);
  switch (line.outcome) {
    case CommandLine::Outcome::help:
      // Usage that was asked for goes to standard output with status 0; after a mistake the same
      // text goes to standard error, out of the way of scripts reading the output.
      writeWhole(STDOUT_FILENO, line.usage);
      return 0;
    case CommandLine::Outcome::failed:
      logLine("standin: " + line.failure);
      writeWhole(STDERR_FILENO, line.usage);
      return kStatusUsage;
    case CommandLine::Outcome::run:
      break;
  }
  // Set before runStandin so that its first log lines already carry the time.
  if (!line.options.quiet) enableTimePrefix();
  return runStandin(line.options);
}
