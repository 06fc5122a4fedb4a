// Arbitrary bytes as a gateway's handshake reply to a fixed first message: finish must fail cleanly with one of
// its errors, or succeed with transport states that work.

#include "noise/handshake.hpp"

#include <cstdlib>
#include <string>

using namespace quill;
using namespace quill::noise;

namespace {

KeyPair fixedPair(std::uint8_t fill) {
  auto pair = keyPairFromPrivate(Bytes(32, fill));
  if (!pair) std::abort();
  return *pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The seed corpus holds genuine replies to exactly this gateway key and ephemeral.
  static const KeyPair gateway = fixedPair(0x21);
  static const KeyPair ephemeral = fixedPair(0x65);
  static const bool sourceFixed = (ephemeralKeySource() = [] { return Result<KeyPair>(ephemeral); }, true);
  (void)sourceFixed;

  auto initiation = initiate(gateway.publicKey);
  if (!initiation || initiation->message.size() != 48) std::abort();
  auto states = std::move(initiation->finish)(ByteView(data, size));
  if (!states) {
    const std::string message = states.error().message();  // error() returns a copy
    const bool known = message == "qwin: handshake reply too short" ||
                       message == "qwin: the gateway didn't prove its key" || message.rfind("x25519: ", 0) == 0;
    if (!known || (size < 48) != (message == "qwin: handshake reply too short")) std::abort();
    return 0;
  }
  if (size < 48) std::abort();
  const Bytes sealed = states->send.seal({}, Bytes{1, 2, 3});
  if (sealed.size() != 3 + kTagSize || states->receive.open({}, sealed)) std::abort();  // the two directions differ
  return 0;
}
