#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "noise/handshake.hpp"
#include "qwin/control_records.hpp"
#include "support/cycle_h2_client.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

// How the stand-in gateway answers each new connection's admission, and what it does after admitting it.
struct CycleGatewayScript {
  // The first answer's fields, given the 32 bytes the gateway picked as challenge. Unset: one
  // "qil-challenge" field with the challenge in standard base64.
  std::function<qwin::Fields(ByteView challenge)> challengeFields;
  std::optional<std::string> refuseFirst;   // REFUSE in place of the first answer
  std::optional<std::string> refuseSecond;  // REFUSE in place of the second answer
  bool silentFirst = false;                 // never answer the first request
  qwin::Fields verdict = {{":status", "200"}};
  enum class Then {
    request,  // act as the HTTP/2 client and send one GET "/" for the domain, then stay connected
    drop,     // close the connection at once
  } then = Then::request;
};

// What the gateway saw of one connection.
struct GatewayVisit {
  qwin::Fields firstRequest;
  qwin::Fields secondRequest;
  std::size_t signedBytes = 0;  // length of the message the gateway checked the proof against
  bool proofValid = false;
  bool verdictSent = false;     // the second answer went out (a HEAD, whatever its fields)
  bool ended = false;           // the connection is closed at the gateway's side
  bool endedByProgram = false;  // ... because the program closed it, not the gateway
  GatewayRequestOutcome request;
};

// A gateway on loopback for in-process tests: takes the QWIN handshake with its own static key, runs the
// admission with a real challenge and checks the proof against the site's public key (refusing a bad one),
// then serves as the HTTP/2 client or drops, as `script` says at the time the connection arrives.
class CycleGateway {
 public:
  // Listens on `host` at `port` (0: a port the system picks), with `staticKey` or else a new one.
  CycleGateway(asio::any_io_executor executor, Bytes sitePublicKey, const std::string& host = "127.0.0.1",
               std::uint16_t port = 0, std::optional<noise::KeyPair> staticKey = std::nullopt);
  ~CycleGateway();
  CycleGateway(const CycleGateway&) = delete;
  CycleGateway& operator=(const CycleGateway&) = delete;

  std::uint16_t port() const;
  // The static public key in standard base64, as the domain list names it.
  std::string keyText() const;
  const noise::KeyPair& staticKey() const;

  CycleGatewayScript& script();
  // Every connection that got through the handshake, in arrival order.
  const std::vector<std::shared_ptr<GatewayVisit>>& visits() const;
  int admittedCount() const;      // connections that got the accepting verdict and were not dropped at once
  int openCount() const;          // connections open at the gateway's side right now

  // Closes every open connection, as a gateway that goes away does.
  void dropAll();
  // Stops listening and closes every connection; the accepting task ends.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quill::test
