#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/ed25519.hpp"
#include "base/error.hpp"
#include "monitor/events.hpp"
#include "qwin/control_records.hpp"
#include "qwin/stream_conn.hpp"
#include "qwin/wire.hpp"
#include "zone/zone.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::app {

// Opens one tunnel connection to `gateway` (with the zone's first gateway key, whatever the gateway) and gets
// it admitted for `domain` by signing the gateway's challenge with `siteKey`. A refusal comes back as an error
// of kind `refused` carrying the gateway's reason. Takes no cancellation: every wait is bounded by `limits`.
// On every failure after the dial the connection is closed before returning.
// `steps`, if set, is told as the handshake and the admission begin.
// The caller keeps the arguments alive until the task completes.
using ConnectSteps = std::function<void(monitor::ConnectStep step)>;
Task<Result<std::unique_ptr<qwin::StreamConn>>> connect(const zone::Zone& zone, const std::string& gateway,
                                                        const std::string& domain, const Ed25519Key& siteKey,
                                                        qwin::Limits limits = {}, const ConnectSteps& steps = {});

// The admission's pieces, without I/O.

// ":method" "TUNNEL", ":name" domain, ":path" "/".
qwin::Fields tunnelRequest(std::string_view domain);
// The bytes decoded from the last "qil-challenge" field (exact name), counting those decoded before a
// fault; nothing when the answer holds no such field.
std::optional<Bytes> findChallenge(const qwin::Fields& answer);
// "qil-tunnel/1\n", the domain, "\n", the challenge: what "qil-proof" signs.
Bytes admissionMessage(std::string_view domain, ByteView challenge);
// Whether the first field of the answer is exactly (":status", "200").
bool admitsComputer(const qwin::Fields& answer);

}  // namespace quill::app
