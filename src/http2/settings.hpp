#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quill::http2 {

// What the server announces, in this order; the peer (a gateway) sees exactly these.
inline constexpr std::array<nghttp2_settings_entry, 6> kSettings{{
    {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1048576},
    {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
    {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1048896},
    {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},
    {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
    {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
}};

// The connection window is raised from 65535 to this right after the SETTINGS (a WINDOW_UPDATE of 983041).
inline constexpr std::int32_t kConnectionWindow = 1048576;

// Request header fields counted as HTTP/2 counts them (name + value + 32 each); beyond this the request is
// answered 431 without calling the handler.
inline constexpr std::size_t kMaxHeaderListSize = 1048896;
// A header list this far over is no longer read on for the 431: its stream is reset and the rest of its block
// only decoded for the table. Request trailers have nothing to answer and are cut off at the limit itself.
inline constexpr std::size_t kAbandonedHeaderListSize = 2 * kMaxHeaderListSize;
// A header block's bytes on the wire, all its frames together. libnghttp2 decodes every byte of a block it is
// given, even of one whose fields it no longer hands on, to keep the table in step, and a block of references to
// one large table entry costs it some 15 ns a byte; a block carried on in CONTINUATION frames past this ends the
// connection instead. No block within the header list limit needs more: no field is longer on the wire than it
// counts, and the rest is room for padding.
inline constexpr std::size_t kMaxHeaderBlockBytes = kMaxHeaderListSize + 64 * 1024;

// A stream's response bytes buffered for sending: write() refills up to the high mark once the buffer has
// drained below the low mark, so a 100 MiB answer never holds more than this per stream.
inline constexpr std::size_t kResponseBufferLow = 64 * 1024;
inline constexpr std::size_t kResponseBufferHigh = 256 * 1024;

// Informational (1xx) answers one request may send on; later ones are dropped. While one waits to go out its
// fields count against the stream's buffered bytes, and one that would take them past the high mark is dropped
// too: a local server may send any number of them, each queued apart, while the peer reads nothing.
inline constexpr int kMaxInformational = 32;

// A body source this small is copied into the stream's buffer when the handler hands it over, rather than
// read by the writer as the peer takes it.
inline constexpr std::size_t kSmallSourceCopy = 16 * 1024;

// Every frame starts with a 9-byte header (length, type, flags, stream id).
inline constexpr std::size_t kFrameHeaderLength = 9;
// The most body bytes libnghttp2 puts in one DATA frame (it asks for no more unless told otherwise).
inline constexpr std::size_t kMaxDataPayload = 16384;

// Frames are gathered into one write of about this size per turn of the writer; the batch holds one more
// whole DATA frame beyond it, since a frame is never split.
inline constexpr std::size_t kWriteBatch = 128 * 1024;
inline constexpr std::size_t kBatchCapacity = kWriteBatch + kFrameHeaderLength + kMaxDataPayload;
// The most a writer sends in one turn of the event loop while its stream takes every batch at once.
inline constexpr std::size_t kWriteTurn = 512 * 1024;
inline constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace quill::http2
