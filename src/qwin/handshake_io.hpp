#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "qwin/record_reader.hpp"

namespace quill::qwin {

// How far the initiator's side of the handshake got; a failure means something different in each stage.
enum class HandshakeStage { preamble, replyLength, reply };

// Writes the preamble in one write, then reads the reply frame through `reader`, keeping `stage` current so
// that the caller can word a failure or a time-out by where it struck.
Task<Result<Bytes>> exchangePreamble(asio::ip::tcp::socket& socket, ByteView preamble, RecordReader& reader,
                                     HandshakeStage& stage);

}  // namespace quill::qwin
