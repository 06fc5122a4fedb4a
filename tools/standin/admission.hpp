#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "qwin/head.hpp"
#include "qwin/records.hpp"
#include "qwin/wire.hpp"
#include "zone/zone.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quill::standin {

// The gateway's side of the admission: the judging without I/O, and the exchange on a new connection.

// The domain a first request (":method" "TUNNEL", ":name" D, ":path" "/") asks a tunnel for, or the reason to
// refuse it.
Result<std::string> requestedDomain(const qwin::Fields& request);

// "qil-tunnel/1\n", the domain, "\n", the challenge: what "qil-proof" must sign.
Bytes proofMessage(std::string_view domain, ByteView challenge);

struct Verdict {
  enum class Kind { accept, refuse, badProof } kind = Kind::accept;
  std::string reason;  // the REFUSE text unless accepted
};

// The second request judged against `list` as it is now: the same tunnel request for `domain` plus a
// "qil-proof" that verifies under the domain's "tunnel" key.
Verdict judgeProof(const zone::Zone& list, std::string_view domain, ByteView challenge,
                   const qwin::Fields& request);

struct Admission {
  enum class Outcome {
    admitted,
    refused,   // a REFUSE went out
    badProof,  // a REFUSE went out because the proof didn't verify
    failed,    // the connection broke, timed out or sent nonsense; nothing more was sent
  } outcome = Outcome::failed;
  std::string domain;
  std::string detail;  // the refusal's reason or the failure
};

// Runs both exchanges on `records`. `currentList` is asked when the proof arrives, so the key that counts is
// the one the list names at that moment. `forcedRefusal` replaces the second answer with a REFUSE.
Task<Admission> admit(qwin::Records& records, std::function<const zone::Zone&()> currentList,
                      std::optional<std::string> forcedRefusal, qwin::Limits limits = {});

}  // namespace quill::standin
