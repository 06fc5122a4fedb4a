#pragma once

// The system's Noise_NK_25519_AESGCM_SHA256 handshake with a gateway: the initiator (this program) and
// the responder (what a gateway runs; the stand-in gateway and the tests use it).

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "noise/cipher_state.hpp"
#include "noise/ephemeral_key_source.hpp"
#include "noise/nk_initiator.hpp"
#include "noise/nk_responder.hpp"
#include "noise/x25519.hpp"

#include <array>
#include <memory>

namespace quill::noise {

// First 8 bytes of SHA-256 of the gateway key.
std::array<std::uint8_t, 8> keyID(ByteView gatewayKey);
// "QWIN/1" followed by keyID: 14 bytes.
Bytes qwinPrologue(ByteView gatewayKey);

struct TransportStates {
  CipherState send;
  CipherState receive;
};

// The continuation of an initiator handshake: called once with the gateway's reply.
class Finish {
 public:
  struct State;
  explicit Finish(std::unique_ptr<State> state);
  Finish(Finish&&) noexcept;
  Finish& operator=(Finish&&) noexcept;
  ~Finish();

  // Sending state = first split output, receiving = second; the gateway's payload is dropped.
  Result<TransportStates> operator()(ByteView reply) &&;

 private:
  std::unique_ptr<State> state_;
};

struct Initiation {
  Bytes message;  // 48 bytes
  Finish finish;
};

// The program's handshake: prologue qwinPrologue(gatewayKey), empty payload.
// A gateway key that is not 32 bytes fails before any ephemeral key is made.
Result<Initiation> initiate(ByteView gatewayKey);

// The gateway's side: takes the initiator's first message, answers with `payload`. The prologue is
// qwinPrologue of the static key's public half; the ephemeral key is new for every call.
struct Response {
  Bytes reply;             // the handshake reply (32-byte ephemeral key, then the sealed payload)
  Bytes initiatorPayload;  // what the initiator sent in its first message
  CipherState receive;     // first split output
  CipherState send;        // second split output
};
Result<Response> respond(const KeyPair& staticKey, ByteView message, ByteView payload = {});

}  // namespace quill::noise
