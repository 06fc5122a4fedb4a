#pragma once

#include "base/asio.hpp"
#include "base/ed25519.hpp"
#include "base/error.hpp"
#include "noise/x25519.hpp"
#include "standin/control_command.hpp"
#include "standin/gateway_settings.hpp"
#include "standin/list_mode.hpp"
#include "standin/tunnel_pool.hpp"
#include "zone/zone.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill::standin {

// One gateway's settings and counters.
struct GatewayState {
  std::string address;
  FaultSetting fault;
  ServeMode serve = ServeMode::h2;
  std::uint64_t admitted = 0;
  std::uint64_t refused = 0;
  std::uint64_t proofsBad = 0;
};

// Everything the stand-in's parts share on the one io_context thread: the list as it stands, how the list and
// each gateway behave, the gateways' static key, and the admitted connections. The control API changes it.
class Network {
 public:
  Network(asio::any_io_executor executor, Ed25519Key listKey, noise::KeyPair staticKey,
          std::vector<std::string> gatewayAddresses, std::chrono::steady_clock::duration pipeHold, bool quiet);

  // The body and its "Qil-Signature" value, as GET /v1/zone answers now.
  struct SignedList {
    std::string body;
    std::string signature;
  };
  SignedList signedList() const;
  const zone::Zone& list() const { return list_; }
  const ListMode& listMode() const { return listMode_; }
  std::string listPublicKey() const;  // base64, for QIL_TUNNEL_ZONE_KEYS

  // The gateways' current static key; connections keep the key they were accepted with.
  std::shared_ptr<const noise::KeyPair> staticKey() const { return staticKey_; }
  std::string staticPublicKey() const;  // base64, as the list's "qwin" names it

  std::vector<GatewayState>& gateways() { return gateways_; }
  TunnelPool& pool() { return pool_; }
  std::chrono::steady_clock::duration pipeHold() const { return pipeHold_; }

  // Carries out a control command; the error is the 400 answer's reason.
  Result<void> apply(const ControlCommand& command);
  // {"list_requests":n,"gateways":[{"address":..,"live":..,"held":..,"admitted":..,"refused":..,
  // "proofs_bad":..}],"domains":{"<domain>":live}}
  std::string statusJson() const;

  void countListRequest() { ++listRequests_; }
  void log(std::string_view line) const;

 private:
  Result<std::vector<GatewayState*>> selected(std::optional<int> gateway);

  Ed25519Key listKey_;
  zone::Zone list_;
  ListMode listMode_;
  std::shared_ptr<const noise::KeyPair> staticKey_;
  std::vector<GatewayState> gateways_;
  TunnelPool pool_;
  std::chrono::steady_clock::duration pipeHold_;
  bool quiet_;
  std::uint64_t listRequests_ = 0;
};

}  // namespace quill::standin
