#pragma once

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "noise/handshake.hpp"
#include "qwin/records.hpp"

#include <memory>

namespace quill::qwin {

// What a gateway runs on a connection it accepted: reads the 63-byte preamble, checks that it names
// `staticKey`, answers the handshake as the responder with `payload`, and returns the record layer with the
// gateway's states (it sends with the second split output and receives with the first). The preamble read and
// the reply write run under the handshake limit. On any failure the socket is closed, as a gateway that does
// not take a preamble does.
// `readBuffer` sizes the record layer's reader (see Records).
Task<Result<std::unique_ptr<Records>>> acceptQWIN(asio::ip::tcp::socket socket, const noise::KeyPair& staticKey,
                                                   Limits limits = {}, ByteView payload = {},
                                                   std::size_t readBuffer = kReaderBuffer);

}  // namespace quill::qwin
