#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/app_process.hpp"

namespace quill::test {

// One gateway's counters as the stand-in reports them.
struct StandInGateway {
  std::string address;
  int live = 0;      // admitted connections still open
  int held = 0;      // admitted connections waiting for the pipe port
  int admitted = 0;  // admissions since the start
  int refused = 0;
  int proofsBad = 0;
};

// GET /control/status: what the stand-in has seen so far.
struct StandInStatus {
  int listRequests = 0;
  std::vector<StandInGateway> gateways;
  std::map<std::string, int> domains;  // live connections per domain

  int live() const;
  int admitted() const;
  int refused() const;
};

// The stand-in of the Quillmere web (build/tools/standin) as a child process: the list server, the gateways,
// the visitor and pipe ports, and its control API. Ended with SIGTERM when this goes out of scope.
class StandIn {
 public:
  // `arguments` go to the stand-in after its gateway count (e.g. the certificate of a list over HTTPS).
  explicit StandIn(int gateways = 2, const std::vector<std::string>& arguments = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // False when the stand-in did not print its addresses and "ready"; the reason is in `startFailure()`.
  bool ready() const noexcept { return ready_; }
  const std::string& startFailure() const noexcept { return startFailure_; }

  const std::string& zoneUrl() const noexcept { return zoneUrl_; }
  // The list over HTTPS, when the stand-in was given a certificate; else empty.
  const std::string& zoneTlsUrl() const noexcept { return zoneTlsUrl_; }
  const std::string& zoneKeys() const noexcept { return zoneKeys_; }
  const std::string& tunnelPort() const noexcept { return tunnelPort_; }
  const std::vector<std::string>& gateways() const noexcept { return gateways_; }
  std::uint16_t visitorPort() const noexcept { return visitorPort_; }
  std::uint16_t pipePort() const noexcept { return pipePort_; }

  // The variables the program needs to use this stand-in, with HOME and XDG_CONFIG_HOME below `home`.
  std::map<std::string, std::string> environmentFor(const std::filesystem::path& home) const;

  // POST /control/<command>, e.g. "drop?gateway=1"; values are the caller's to percent-encode.
  testing::AssertionResult control(const std::string& command) const;
  // Registers `domain` with the key text `tunnel` (as its owner would at the registry site).
  testing::AssertionResult registerName(const std::string& domain, const std::string& tunnel,
                                        bool hosted = false) const;
  // The counters now; a failed read leaves listRequests at -1.
  StandInStatus status() const;
  // The gateway keys ("qwin") the list names now; empty when the list cannot be read.
  std::vector<std::string> listedGatewayKeys() const;

 private:
  std::unique_ptr<AppProcess> process_;
  bool ready_ = false;
  std::string startFailure_;
  std::string zoneUrl_;
  std::string zoneTlsUrl_;
  std::string zoneKeys_;
  std::string tunnelPort_;
  std::vector<std::string> gateways_;
  std::uint16_t listPort_ = 0;
  std::uint16_t visitorPort_ = 0;
  std::uint16_t pipePort_ = 0;
};

}  // namespace quill::test
