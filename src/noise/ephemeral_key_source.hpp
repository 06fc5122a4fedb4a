#pragma once

#include "base/error.hpp"
#include "noise/x25519.hpp"

#include <functional>

namespace quill::noise {

// Where each handshake takes its ephemeral key pair. The default, generateKeyPair, is safe to call from
// several threads at once. Tests replace it before the first handshake and put the old one back afterwards.
using EphemeralKeySource = std::function<Result<KeyPair>()>;
EphemeralKeySource& ephemeralKeySource();

}  // namespace quill::noise
