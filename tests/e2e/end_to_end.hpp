#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/e2e_standin.hpp"
#include "support/e2e_tunnel.hpp"
#include "support/temp_folder.hpp"

namespace quill::e2e {

using namespace std::chrono_literals;
using test::StandInStatus;
using test::TunnelRun;

inline const std::string kDomain = "e2e-site.qil";
inline const std::string kRegistry = "https://registry.quillmere.net";

// The program's status lines as its user reads them, line break included.
inline std::string liveLine(const std::string& domain) {
  return "Live: qwin://" + domain + " is served from this computer. Leave this running; Ctrl+C stops it.\n";
}
inline const std::string kDroppedLine = "The connection to the Quillmere web dropped. Reconnecting\xE2\x80\xA6\n";
inline std::string refusalLine(const std::string& reason) {
  return "The Quillmere web refused this computer: " + reason + "\n";
}
inline std::string notRegisteredLine(const std::string& domain) {
  return domain + " isn't on the Quillmere web. Register it at " + kRegistry + " first.\n";
}
inline std::string otherKeyLine(const std::string& domain) {
  return "Waiting for " + domain + " to be set to this computer. On the domain's page at " + kRegistry +
         ", under\n\"Your own computer\", paste the key above. This starts by itself once it's done.\n";
}
inline const std::string kNoGatewayLine = "The list of domains names no gateway. Trying again soon.\n";
inline std::string unreadableLine(const std::string& reason) {
  return "Can't read the list of domains (" + reason + "). Trying again every 30 seconds.\n";
}

// One visit made with a real client through the stand-in's visitor port.
struct Visit {
  int status = 0;
  std::string version;  // "1.1" or "2" as curl reports it
  std::string body;
};

// The Windows program of the cross-build (build-windows), which tests run under Wine.
const std::filesystem::path& windowsProgram();
// The name Wine gives a file of this machine: drive Z: is the root folder.
std::string windowsPath(const std::filesystem::path& path);
// Makes `run` start the Windows program through Wine, with the project's Wine prefix.
void runUnderWine(TunnelRun& run);

// A stand-in with two gateways, a small site folder, and the program run against them as its user would.
class EndToEnd : public testing::Test {
 protected:
  EndToEnd();
  void SetUp() override { ASSERT_TRUE(standin.ready()) << standin.startFailure(); }

  // Makes the key beforehand, registers it, starts the program on the site folder (after `flags`) and waits
  // until it is live with `connections` admitted connections at each gateway.
  testing::AssertionResult startLive(TunnelRun& run, int connections = 2, const std::vector<std::string>& target = {});
  // Polls the stand-in's counters until `condition` holds, reading the program's output meanwhile.
  bool waitForStandIn(TunnelRun& run, const std::function<bool(const StandInStatus&)>& condition,
                      std::chrono::milliseconds limit = 10s);
  // Every gateway holds exactly `connections` live connections of `kDomain`.
  static bool allLive(const StandInStatus& status, int connections);

  // curl through the visitor port: HTTP/1.1 or HTTP/2 with prior knowledge, `host` as the Host header.
  Visit curlVisit(const std::string& path, bool http2, const std::string& host = "") const;
  // nghttp (HTTP/2 with prior knowledge) through the visitor port; status 0 if nghttp failed.
  Visit nghttpVisit(const std::string& path) const;

  test::StandIn standin;
  test::TempFolder site;
  std::string index;
  std::string stylesheet;
  std::string picture;
};

}  // namespace quill::e2e
