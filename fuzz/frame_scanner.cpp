// The HTTP/2 frame scanner fed arbitrary bytes in arbitrary pieces: it must hand on the bytes in order, each once,
// holding back at most one incomplete frame head at the end, and cut the same frame heads as one pass over the
// whole input.

#include "http2/frame_scanner.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Scanned {
  std::string passed;
  std::vector<std::string> heads;
};

void take(quill::http2::FrameScanner& scanner, quill::ByteView input, Scanned& scanned) {
  for (;;) {
    auto piece = scanner.next(input);
    if (piece.bytes.empty()) break;
    scanned.passed.append(quill::asText(piece.bytes));
    if (piece.head) {
      const auto& head = *piece.head;
      scanned.heads.push_back(std::to_string(head.length) + "/" + std::to_string(head.type) + "/" +
                              std::to_string(head.flags) + "/" + std::to_string(head.streamId) + "/" +
                              (head.dependency ? std::to_string(*head.dependency) : "-"));
    }
  }
  if (!input.empty()) std::abort();  // every byte is taken
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill;
  if (size < 2) return 0;
  // The first two bytes steer the piece sizes.
  std::uint32_t seed = data[0] | (data[1] << 8);
  const ByteView wire(data + 2, size - 2);

  http2::FrameScanner once;
  Scanned whole;
  take(once, wire, whole);

  http2::FrameScanner inPieces;
  Scanned pieces;
  std::size_t at = 0;
  while (at < wire.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = std::min<std::size_t>(1 + (seed >> 16) % 40, wire.size() - at);
    take(inPieces, wire.subspan(at, length), pieces);
    at += length;
  }

  if (pieces.passed != whole.passed || pieces.heads != whole.heads) std::abort();
  if (asText(wire).substr(0, whole.passed.size()) != whole.passed) std::abort();
  // Only the incomplete head of a frame (and a PRIORITY's payload) is ever held back.
  if (wire.size() - whole.passed.size() > 13) std::abort();
  return 0;
}
