/*
 * Holds one process-wide source of ephemeral key pairs, which callers can replace through the
 * reference.
 */
#include "noise/ephemeral_key_source.hpp"

namespace quill::noise {

EphemeralKeySource& ephemeralKeySource() {
  static EphemeralKeySource source = generateKeyPair;
  return source;
}

}  // namespace quill::noise
