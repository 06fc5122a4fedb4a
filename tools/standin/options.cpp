#include "standin/options.hpp"

#include "app/flags.hpp"

namespace quill::standin {
namespace {

constexpr int kMaxGateways = 8;  // 127.0.0.1 to 127.0.0.8

// 0 passes, since it asks for any free port.
bool isPort(std::int64_t value) { return value >= 0 && value <= 65535; }

}  // namespace

CommandLine parseCommandLine(std::span<const std::string> args) {
  std::int64_t gateways = 0, tunnelPort = 0, listPort = 0, visitorPort = 0, pipePort = 0, pipeHoldMs = 0,
               tlsListPort = 0;
  CommandLine line;
  app::FlagSet flags;
  flags.defineInt("gateways", &gateways, 2, "gateways to run, 1 to 8; gateway i listens on 127.0.0.(i+1)");
  flags.defineInt("tunnel-port", &tunnelPort, 0, "the gateways' port (0: one that is free on every gateway address)");
  flags.defineInt("list-port", &listPort, 0, "the port of the domain list and the control API (0: any free one)");
  flags.defineInt("visitor-port", &visitorPort, 0, "the port visitors use (0: any free one)");
  flags.defineInt("pipe-port", &pipePort, 0, "the port spliced onto held tunnel connections (0: any free one)");
  flags.defineInt("pipe-hold-ms", &pipeHoldMs, 5000, "how long a connection held for the pipe port waits to be taken");
  flags.defineString("list-key-file", &line.options.listKeyFile, "",
                     "the list-signing key's file, made with its folder if missing (default: a new key each run)");
  flags.defineString("list-certificate", &line.options.listCertificateFile, "",
                     "with --list-private-key: a PEM certificate chain to serve the list over HTTPS too");
  flags.defineString("list-private-key", &line.options.listPrivateKeyFile, "", "the PEM key of --list-certificate");
  flags.defineInt("tls-list-port", &tlsListPort, 0, "the port of the list over HTTPS (0: any free one)");
  flags.defineBool("quiet", &line.options.quiet, false, "log nothing on standard error");
  line.usage =
      "usage: standin [--gateways N] [--tunnel-port P] [--list-port P] [--visitor-port P] [--pipe-port P]\n"
      "               [--pipe-hold-ms MS] [--list-key-file F] [--list-certificate F --list-private-key F]\n"
      "               [--tls-list-port P] [--quiet]\n\n"
      "A stand-in of the Quillmere web on loopback: the domain list with its control API, the gateways, a visitor\n"
      "port and a pipe port. Prints the values to run the program with, then \"ready\"; runs until SIGINT or SIGTERM.\n\n" +
      flags.defaults();

  const auto parsed = flags.parse(args);
  const auto fail = [&line](std::string message) {
    line.outcome = CommandLine::Outcome::failed;
    line.failure = std::move(message);
    return line;
  };
  if (parsed.outcome == app::FlagParse::Outcome::help) {
    line.outcome = CommandLine::Outcome::help;
    return line;
  }
  if (parsed.outcome == app::FlagParse::Outcome::failed) return fail(parsed.failure);
  if (!parsed.args.empty()) return fail("unexpected argument: " + parsed.args.front());
  if (gateways < 1 || gateways > kMaxGateways) return fail("--gateways must be 1 to 8");
  for (const auto port : {tunnelPort, listPort, visitorPort, pipePort, tlsListPort}) {
    if (!isPort(port)) return fail("a port must be 0 to 65535");
  }
  if (pipeHoldMs < 1) return fail("--pipe-hold-ms must be positive");
  if (line.options.listCertificateFile.empty() != line.options.listPrivateKeyFile.empty()) {
    return fail("--list-certificate and --list-private-key go together");
  }

  line.options.gateways = static_cast<int>(gateways);
  line.options.tunnelPort = static_cast<std::uint16_t>(tunnelPort);
  line.options.listPort = static_cast<std::uint16_t>(listPort);
  line.options.visitorPort = static_cast<std::uint16_t>(visitorPort);
  line.options.pipePort = static_cast<std::uint16_t>(pipePort);
  line.options.tlsListPort = static_cast<std::uint16_t>(tlsListPort);
  line.options.pipeHold = std::chrono::milliseconds(pipeHoldMs);
  return line;
}

}  // namespace quill::standin
