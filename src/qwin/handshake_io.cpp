/*
 * Sends the preamble, then feeds socket reads to the caller's RecordReader until it yields one
 * frame, the reply.
 */
#include "qwin/handshake_io.hpp"

namespace quill::qwin {

Task<Result<Bytes>> exchangePreamble(asio::ip::tcp::socket& socket, ByteView preamble, RecordReader& reader,
                                     HandshakeStage& stage) {
  stage = HandshakeStage::preamble;
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(preamble.data(), preamble.size()),
                                                          useTask);
  if (writeError) co_return Error::fromCode(writeError);
  stage = HandshakeStage::replyLength;
  for (;;) {
    if (auto reply = reader.next()) co_return std::move(*reply);
    // True once both length bytes are in but the body isn't complete. A reply that arrives whole
    // in one read leaves the stage at replyLength.
    if (reader.inFrame()) stage = HandshakeStage::reply;
    const auto space = reader.space();
    auto [error, count] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()), useTask);
    if (error) co_return Error::fromCode(error);
    reader.received(count);
  }
}

}  // namespace quill::qwin
