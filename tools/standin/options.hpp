#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace quill::standin {

// The stand-in's command line, checked.
struct Options {
  int gateways = 2;              // gateway i listens on 127.0.0.(i+1)
  std::uint16_t tunnelPort = 0;  // 0: one port free on every gateway address
  std::uint16_t listPort = 0;
  std::uint16_t visitorPort = 0;
  std::uint16_t pipePort = 0;
  std::string listKeyFile;  // empty: a new list-signing key for this run
  // With both set, the list and the control API are also served over HTTPS on `tlsListPort`.
  std::string listCertificateFile;  // PEM: the server's certificate, then its issuers
  std::string listPrivateKeyFile;   // PEM
  std::uint16_t tlsListPort = 0;
  bool quiet = false;
  std::chrono::milliseconds pipeHold{5000};  // a held connection nobody takes within this is closed
};

struct CommandLine {
  enum class Outcome { run, help, failed };
  Outcome outcome = Outcome::run;
  Options options;
  std::string failure;  // one line, when `failed`
  std::string usage;    // the usage text, for help and failures
};

CommandLine parseCommandLine(std::span<const std::string> args);

}  // namespace quill::standin
