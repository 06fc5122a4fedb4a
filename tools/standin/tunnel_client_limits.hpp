#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::standin {

// What the gateway's HTTP/2 client announces and buffers on a tunnel connection.

// A stream's receive window: the most answer bytes a stream holds that the visitor has not taken yet.
inline constexpr std::int32_t kStreamWindow = 256 * 1024;
// The connection's receive window, raised from the protocol's 65535 right after the SETTINGS, so that many
// streams can each fill their own window.
inline constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;

// A visitor's body bytes read ahead of what the program's flow control lets through.
inline constexpr std::size_t kUploadBufferHigh = 256 * 1024;
// The piece size for reading a visitor's body and for passing answer bytes on.
inline constexpr std::size_t kPieceSize = 64 * 1024;

inline constexpr std::size_t kReadChunk = 64 * 1024;
// Frames are gathered into one write of about this size per turn of the writer.
inline constexpr std::size_t kWriteBatch = 128 * 1024;

}  // namespace quill::standin
