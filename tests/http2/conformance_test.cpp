// RFC 9113 and RFC 7541 conformance: exact frame bytes to the server over loopback, and what comes back. Each row
// runs twice, with the offending frames in the same write as the request and in a later write once the server has
// taken the request in (and answered it, where the row says so); the answer must not depend on which.
#include <gtest/gtest.h>

#include <map>

#include "raw_peer.hpp"
#include "server_fixture.hpp"

namespace quill::test {
namespace {

using namespace wire;

// Short names for flags that the rows combine. ES | EH, for example, is 0x01 | 0x04 = 0x05: a
// HEADERS frame that ends both its header block and the client's side of the stream.
constexpr std::uint8_t ES = NGHTTP2_FLAG_END_STREAM;
constexpr std::uint8_t EH = NGHTTP2_FLAG_END_HEADERS;
constexpr std::uint8_t PAD = NGHTTP2_FLAG_PADDED;
constexpr std::uint8_t PRI = NGHTTP2_FLAG_PRIORITY;

// "/" answers at once without reading the body, "/echo" reads the body and answers its length, "/slow" answers
// nothing until its stream goes, "/abort" resets its stream.
http::HandlerPtr conformanceHandler() {
  // The handler picks its behaviour by path alone, so a row chooses the server-side state of its
  // stream through the path it requests.
  return makeHandler([](http::ResponseWriter& response, http::Request& request) -> Task<> {
    if (request.path == "/echo") {
      std::size_t total = 0;
      std::array<std::uint8_t, 4096> chunk;
      // Ends on a read error as well as on the end of the body, so a stream that fails midway does
      // not keep the handler looping. A complete body of 16384 octets gives the answer "16384".
      for (;;) {
        auto n = co_await request.readBody(chunk);
        if (!n || *n == 0) break;
        total += *n;
      }
      co_await response.write(asBytes(std::to_string(total)));
    } else if (request.path == "/slow") {
      const auto& cancellation = request.cancellation();
      // Holds the stream open from the server's side. Rows on half-closed streams and on the
      // stream limit need this, because an answered stream would already be closed when the
      // offending frames arrive.
      co_await cancellation->done();
    } else if (request.path == "/abort") {
      response.abort();
    } else {
      // Taken for "/" with a POST too, and the body is not read. The rows about a stream "answered
      // before its body ended" depend on this: the answer is complete while the client's side is
      // still open.
      co_await response.write(asBytes("ok"));
    }
  });
}

// What the server does about the offending frames.
struct Outcome {
  // The kind decides which fields count: code is used by goaway and reset, streamId by reset only,
  // while answered is checked with all three kinds whenever it is not 0.
  enum Kind { goaway, reset, carriesOn } kind;
  std::uint32_t code = 0;
  std::int32_t streamId = 0;  // the stream reset
  std::int32_t answered = 0;  // a stream that must have been answered too

  // Works on a copy, so it can be chained onto the factories below: resetWith(3,
  // code).answering(5) asks for a reset of stream 3 and for an answer on stream 5 of the same
  // connection.
  Outcome answering(std::int32_t id) const {
    Outcome outcome = *this;
    outcome.answered = id;
    return outcome;
  }
};
// A connection error: GOAWAY with the code, then the connection closes.
Outcome goawayWith(std::uint32_t code) { return {Outcome::goaway, code}; }
// A stream error: RST_STREAM with the code on the stream, and the connection goes on.
Outcome resetWith(std::int32_t id, std::uint32_t code) { return {Outcome::reset, code, id}; }
// No error at all: no GOAWAY, no RST_STREAM.
Outcome carriesOn() { return {Outcome::carriesOn}; }

// One connection's script. The bytes sent are opening(), stage, offending and a last PING, in that
// order, and only the offending part is meant to provoke the expected outcome.
struct Row {
  const char* section;
  const char* name;
  std::string stage;  // after the opening
  std::string offending;
  Outcome expected;
  // Needed where the row is about a closed stream: without the wait, the later write could arrive
  // while the handler is still answering. 0 means there is nothing to wait for. The run with a
  // single write ignores it.
  std::int32_t settle = 0;  // in the later write: first wait until the server has answered this stream
  bool midBlock = false;    // the stage leaves a header block open: nothing may come between, not even a PING
};

// Builds the frame without any check that a header block is open, since many rows send it exactly
// where it is not allowed.
std::string continuation(std::int32_t id, std::uint8_t flags, std::string_view fragment) {
  return frame(NGHTTP2_CONTINUATION, flags, id, fragment);
}

// The default flags make valid trailers, ending block and stream. Passing EH alone gives the
// malformed form that leaves the stream open after a second HEADERS.
std::string trailers(std::int32_t id, std::uint8_t flags = ES | EH) { return headers(id, flags, literal("x-t", "1")); }

// A complete request in one HEADERS frame with the extra fields added. The fields are not checked
// here, so a row can put in upper-case names, line breaks or stray pseudo-headers.
std::string requestWith(std::int32_t id, std::vector<std::pair<std::string, std::string>> fields) {
  return headers(id, ES | EH, requestBlock("GET", "/", fields));
}

// Builds the whole table anew on each call. The strings are raw frame bytes, so lengths are given
// explicitly wherever a payload holds a zero byte, which would otherwise cut a C string short.
std::vector<Row> conformanceRows() {
  using F = std::vector<std::pair<std::string, std::string>>;
  // The header block of a valid GET, reused by rows that need correct HPACK content around a wrong
  // frame. An error in the block itself would change the outcome from a protocol error to a
  // compression error.
  const std::string block = requestBlock("GET", "/");
  // The :authority field as a literal whose name comes from index 1 of HPACK's static table. Rows
  // that write their block by hand add it, so that only the pseudo-header they are about is
  // missing, repeated or misplaced.
  const std::string authority = integer(0x00, 4, 1) + string("example.qil");
  // A request whose block ends only with a CONTINUATION.
  const std::string openBlock = headers(1, ES, block);
  // An empty fragment with END_HEADERS: it closes a block opened by openBlock without adding any
  // field. Sent where no block is open, the same bytes are the stray CONTINUATION of other rows.
  const std::string endBlock = continuation(1, EH, "");
  std::string reservedBit = get(1);
  // A frame header is three octets of length, one of type, one of flags and four of stream id, so
  // index 5 is the first octet of the id and its top bit is the reserved one. The id goes out as
  // 0x80000001 and must still be read as stream 1.
  reservedBit[5] = static_cast<char>(reservedBit[5] | 0x80);
  std::string manyStreams;
  // Odd ids from 1 to 499 make 250 requests, and "/slow" keeps them all open. The row's own
  // request on stream 501 is then the 251st open stream, the first one over the limit.
  for (std::int32_t id = 1; id <= 499; id += 2) manyStreams += get(id, "/slow");
  const std::string zeros8(8, '\0');
  // A literal "x" whose value is Huffman-coded from these bytes ('a' is the five bits 00011).
  const auto huffman = [&](std::string_view coded) {
    // The value's length is written with the Huffman bit 0x80 set, and the coded bytes follow
    // untouched. "\x1f\xff" is 00011 and then eleven ones, more padding than the 7 bits allowed.
    // "\x18" is 00011 and three zeros, where padding has to be ones. Four 0xff octets are 32 ones
    // and so contain the 30-bit EOS code.
    return headers(1, ES | EH,
                   block + std::string(1, '\0') + string("x") + integer(0x80, 7, coded.size()) + std::string(coded));
  };

  // Some rows depend on exact sums. In 6.9.2 the stage raises a stream window of 65535 by
  // 0x7fffffff - 65535, exactly to the maximum, and raising INITIAL_WINDOW_SIZE from 65535 to
  // 65536 then adds the one octet too many. In 6.1 a pad length of 5 is followed by just two
  // octets. A new row that leaves a header block open after its stage must set midBlock, or the
  // PING sent between the writes becomes the violation.
  return {
      {"4.1", "a frame of an unknown type is ignored", get(1), frame(0x20, 0, 0, "abc") + frame(0x20, 0xff, 1, "abc"),
       carriesOn().answering(1), 1},
      {"4.1", "undefined flags are ignored", "",
       frame(NGHTTP2_PING, 0xf6, 0, zeros8) + headers(1, ES | EH | 0x42, block), carriesOn().answering(1)},
      {"4.1", "the reserved bit of a stream id is ignored", "", reservedBit, carriesOn().answering(1)},
      {"4.2", "DATA of 16384 octets", post(1, "/echo"), data(1, ES, std::string(16384, 'd')), carriesOn().answering(1)},
      {"4.2", "DATA over SETTINGS_MAX_FRAME_SIZE", post(1, "/echo"), data(1, ES, std::string(1048577, 'd')),
       goawayWith(NGHTTP2_FRAME_SIZE_ERROR)},
      {"4.2", "HEADERS over SETTINGS_MAX_FRAME_SIZE", "", headers(1, ES | EH, std::string(1048577, 'h')),
       goawayWith(NGHTTP2_FRAME_SIZE_ERROR)},
      {"4.3", "a header block that cannot be decoded", "", headers(1, ES | EH, std::string("\x00\x05" "a", 3)),
       goawayWith(NGHTTP2_COMPRESSION_ERROR)},
      {"4.3", "PRIORITY inside a header block", openBlock, priority(1, 0) + endBlock,
       goawayWith(NGHTTP2_PROTOCOL_ERROR), 0, true},
      {"4.3", "HEADERS of another stream inside a header block", openBlock, get(3) + endBlock,
       goawayWith(NGHTTP2_PROTOCOL_ERROR), 0, true},

      {"5.1", "idle: DATA", "", data(1, ES, "x"), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.1", "idle: RST_STREAM", "", rstStream(1, NGHTTP2_CANCEL), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.1", "idle: WINDOW_UPDATE", "", windowUpdate(1, 100), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.1", "idle: CONTINUATION", "", endBlock, goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.1", "half-closed (remote): DATA", get(1, "/slow"), data(1, ES, "x"), goawayWith(NGHTTP2_STREAM_CLOSED)},
      {"5.1", "half-closed (remote): HEADERS", get(1, "/slow"), trailers(1), goawayWith(NGHTTP2_STREAM_CLOSED)},
      {"5.1", "half-closed (remote): CONTINUATION", get(1, "/slow"), endBlock, goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.1", "closed by the client's RST_STREAM: DATA", post(1, "/slow") + rstStream(1, NGHTTP2_CANCEL),
       data(1, ES, "x"), goawayWith(NGHTTP2_STREAM_CLOSED)},
      {"5.1", "closed by the client's RST_STREAM: HEADERS", post(1, "/slow") + rstStream(1, NGHTTP2_CANCEL),
       trailers(1), goawayWith(NGHTTP2_STREAM_CLOSED)},
      {"5.1", "closed by the client's RST_STREAM: CONTINUATION", post(1, "/slow") + rstStream(1, NGHTTP2_CANCEL),
       endBlock, goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.1", "closed at both ends: DATA", get(1), data(1, ES, "x"), goawayWith(NGHTTP2_STREAM_CLOSED), 1},
      {"5.1", "closed at both ends: HEADERS", get(1), trailers(1), goawayWith(NGHTTP2_STREAM_CLOSED), 1},
      {"5.1", "closed at both ends: CONTINUATION", get(1), endBlock, goawayWith(NGHTTP2_PROTOCOL_ERROR), 1},
      {"5.1", "closed at both ends: PRIORITY is allowed", get(1), priority(1, 0), carriesOn().answering(1), 1},
      {"5.1", "closed at both ends: WINDOW_UPDATE and RST_STREAM are allowed", get(1),
       windowUpdate(1, 100) + rstStream(1, NGHTTP2_CANCEL), carriesOn(), 1},
      {"5.1", "reset by the server: DATA is ignored", post(1, "/abort"), data(1, ES, "x"),
       resetWith(1, NGHTTP2_INTERNAL_ERROR), 1},
      {"5.1", "reset by the server: trailers are ignored", post(1, "/abort"), trailers(1),
       resetWith(1, NGHTTP2_INTERNAL_ERROR), 1},

      {"5.1.1", "HEADERS on an even stream id", "", get(2), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.1.1", "HEADERS opening a stream below one opened and closed", get(5), get(3),
       goawayWith(NGHTTP2_PROTOCOL_ERROR), 5},
      {"5.1.1", "HEADERS opening a stream below one still open", get(5, "/slow"), get(3),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.1.1", "DATA on a stream id passed over", get(5), data(3, ES, "x"), goawayWith(NGHTTP2_STREAM_CLOSED), 5},
      {"5.1.1", "DATA and trailers on an open stream below the highest", post(1, "/echo") + get(3),
       data(1, 0, "abc") + trailers(1), carriesOn().answering(1), 3},
      {"5.1.2", "a stream over SETTINGS_MAX_CONCURRENT_STREAMS", manyStreams, get(501, "/slow"),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},

      {"5.3.1", "HEADERS making its stream depend on itself", "",
       headers(1, ES | EH | PRI, std::string("\x00\x00\x00\x01\x0f", 5) + block), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.3.1", "PRIORITY making an idle stream depend on itself", "", priority(3, 3),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.3.1", "PRIORITY making an open stream depend on itself", get(1, "/slow"), priority(1, 1),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},

      {"5.4.1", "a connection error ends the connection: what follows goes unanswered", "",
       frame(NGHTTP2_PING, 0, 1, zeros8) + get(1), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"5.4.2", "a stream error resets that stream only", get(1), requestWith(3, F{{"X-Upper", "1"}}) + get(5),
       resetWith(3, NGHTTP2_PROTOCOL_ERROR).answering(5), 1},
      {"5.5", "an unknown frame inside a header block", openBlock, frame(0x20, 0, 1, "") + endBlock,
       goawayWith(NGHTTP2_PROTOCOL_ERROR), 0, true},

      {"6.1", "DATA on stream 0", "", data(0, 0, "x"), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.1", "DATA whose padding is longer than its payload", post(1, "/echo"),
       data(1, PAD,
            "\x05"
            "ab"),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.1", "the same on a stream answered before its body ended", post(1, "/"),
       data(1, PAD,
            "\x05"
            "ab"),
       goawayWith(NGHTTP2_PROTOCOL_ERROR), 1},
      {"6.2", "HEADERS on stream 0", "", headers(0, ES | EH, block), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.2", "HEADERS whose padding is longer than its payload", "", headers(1, ES | EH | PAD, "\xff" + block),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.3", "PRIORITY on stream 0", "", priority(0, 1), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.3", "PRIORITY of 4 octets", "", frame(NGHTTP2_PRIORITY, 0, 1, std::string(4, '\0')),
       goawayWith(NGHTTP2_FRAME_SIZE_ERROR)},
      {"6.3", "PRIORITY on an idle stream, which then opens", "", priority(3, 1) + get(3), carriesOn().answering(3)},
      {"6.4", "RST_STREAM on stream 0", "", rstStream(0, NGHTTP2_CANCEL), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.4", "RST_STREAM of 3 octets", get(1, "/slow"), frame(NGHTTP2_RST_STREAM, 0, 1, std::string(3, '\0')),
       goawayWith(NGHTTP2_FRAME_SIZE_ERROR)},
      {"6.5", "a SETTINGS acknowledgement with a payload", "",
       frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, std::string(6, '\0')), goawayWith(NGHTTP2_FRAME_SIZE_ERROR)},
      {"6.5", "SETTINGS on stream 1", "", frame(NGHTTP2_SETTINGS, 0, 1, ""), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.5", "SETTINGS of 3 octets", "", frame(NGHTTP2_SETTINGS, 0, 0, std::string(3, '\0')),
       goawayWith(NGHTTP2_FRAME_SIZE_ERROR)},
      {"6.5.2", "ENABLE_PUSH of 2", "", settings({{NGHTTP2_SETTINGS_ENABLE_PUSH, 2}}),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.5.2", "INITIAL_WINDOW_SIZE over 2^31-1", "", settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000u}}),
       goawayWith(NGHTTP2_FLOW_CONTROL_ERROR)},
      {"6.5.2", "MAX_FRAME_SIZE below 16384", "", settings({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16383}}),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.5.2", "MAX_FRAME_SIZE over 2^24-1", "", settings({{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 1u << 24}}),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.5.2", "an unknown setting is ignored", "", settings({{0xff, 1}}) + get(1), carriesOn().answering(1)},
      {"6.7", "PING on stream 1", "", frame(NGHTTP2_PING, 0, 1, zeros8), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.7", "PING of 6 octets", "", frame(NGHTTP2_PING, 0, 0, std::string(6, '\0')),
       goawayWith(NGHTTP2_FRAME_SIZE_ERROR)},
      {"6.7", "a PING acknowledgement is not answered", "", ping(42, NGHTTP2_FLAG_ACK), carriesOn()},
      {"6.8", "GOAWAY on stream 1", "", frame(NGHTTP2_GOAWAY, 0, 1, zeros8), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.9", "WINDOW_UPDATE of 0 on the connection", "", windowUpdate(0, 0), goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.9", "WINDOW_UPDATE of 0 on a stream", post(1, "/echo"), windowUpdate(1, 0),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.9", "the same on a stream answered before its body ended", post(1, "/"), windowUpdate(1, 0),
       goawayWith(NGHTTP2_PROTOCOL_ERROR), 1},
      {"6.9", "WINDOW_UPDATE of 3 octets", "", frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\1", 3)),
       goawayWith(NGHTTP2_FRAME_SIZE_ERROR)},
      {"6.9.1", "a connection window over 2^31-1", "", windowUpdate(0, 0x7fffffff),
       goawayWith(NGHTTP2_FLOW_CONTROL_ERROR)},
      {"6.9.1", "a stream window over 2^31-1", post(1, "/echo"), windowUpdate(1, 0x7fffffff),
       resetWith(1, NGHTTP2_FLOW_CONTROL_ERROR)},
      {"6.9.1", "the same on a stream answered before its body ended", post(1, "/"), windowUpdate(1, 0x7fffffff),
       resetWith(1, NGHTTP2_FLOW_CONTROL_ERROR), 1},
      {"6.9.2", "INITIAL_WINDOW_SIZE pushing an open stream's window over 2^31-1",
       post(1, "/echo") + windowUpdate(1, 0x7fffffff - 65535),
       settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65536}}), goawayWith(NGHTTP2_FLOW_CONTROL_ERROR)},
      {"6.10", "a header block in several CONTINUATION frames", headers(1, ES, block.substr(0, 2)),
       continuation(1, 0, block.substr(2, 2)) + continuation(1, EH, block.substr(4)), carriesOn().answering(1), 0,
       true},
      {"6.10", "CONTINUATION followed by another frame", openBlock, continuation(1, 0, "") + ping(7),
       goawayWith(NGHTTP2_PROTOCOL_ERROR), 0, true},
      {"6.10", "CONTINUATION on stream 0", openBlock, continuation(0, EH, ""), goawayWith(NGHTTP2_PROTOCOL_ERROR), 0,
       true},
      {"6.10", "CONTINUATION after a HEADERS that ended its block", get(1, "/slow"), endBlock,
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},
      {"6.10", "CONTINUATION after a CONTINUATION that ended its block", openBlock, endBlock + endBlock,
       goawayWith(NGHTTP2_PROTOCOL_ERROR), 0, true},
      {"6.10", "CONTINUATION after DATA", post(1, "/echo"), data(1, 0, "x") + endBlock,
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},

      {"8.1", "trailers without END_STREAM", post(1, "/echo"), trailers(1, EH), resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.1", "the same on a stream answered before its body ended", post(1, "/"), trailers(1, EH),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR), 1},
      {"8.1", "trailers ending a stream answered before its body ended", post(1, "/"), data(1, 0, "abc") + trailers(1),
       carriesOn().answering(1), 1},
      {"8.1", "the rest of the body of a stream answered before it ended", post(1, "/"), data(1, ES, "abc"),
       carriesOn().answering(1), 1},
      {"8.1", "more body than the allowance of a stream answered before it ended", post(1, "/"),
       data(1, 0, std::string(70000, 'd')), resetWith(1, NGHTTP2_NO_ERROR).answering(1), 1},
      {"8.1.1", "DATA beyond content-length", post(1, "/echo", F{{"content-length", "4"}}), data(1, ES, "abcde"),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.1.1", "a body short of content-length", post(1, "/echo", F{{"content-length", "4"}}), data(1, ES, "abc"),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.1.1", "DATA beyond content-length on a stream answered before its body ended",
       post(1, "/", F{{"content-length", "4"}}), data(1, 0, "abcde"), resetWith(1, NGHTTP2_PROTOCOL_ERROR), 1},
      {"8.2.1", "an upper-case field name", "", requestWith(1, F{{"X-Upper", "1"}}),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.2.1", "a field value with a line break", "", requestWith(1, F{{"x-a", "1\r\nx-b: 2"}}),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.2.2", "a connection-specific field", "", requestWith(1, F{{"connection", "keep-alive"}}),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.2.2", "TE other than trailers", "", requestWith(1, F{{"te", "gzip"}}), resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.3", "an unknown pseudo-header", "", requestWith(1, F{{":foo", "bar"}}), resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.3", "a response pseudo-header in a request", "", requestWith(1, F{{":status", "200"}}),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.3", "a pseudo-header after a regular field", "",
       headers(1, ES | EH, "\x82\x87" + authority + literal("x-a", "1") + "\x84"),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.3", "a pseudo-header in trailers", post(1, "/echo"), headers(1, ES | EH, "\x84"),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.3.1", "an empty :path", "", headers(1, ES | EH, "\x82\x87" + integer(0x00, 4, 4) + string("") + authority),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.3.1", "no :method", "", headers(1, ES | EH, "\x87\x84" + authority), resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.3.1", "no :scheme", "", headers(1, ES | EH, "\x82\x84" + authority), resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.3.1", "no :path", "", headers(1, ES | EH, "\x82\x87" + authority), resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.3.1", ":path twice", "", headers(1, ES | EH, "\x82\x87\x84\x84" + authority),
       resetWith(1, NGHTTP2_PROTOCOL_ERROR)},
      {"8.4", "PUSH_PROMISE from the client", get(1, "/slow"),
       frame(NGHTTP2_PUSH_PROMISE, EH, 1, std::string("\x00\x00\x00\x02", 4) + block),
       goawayWith(NGHTTP2_PROTOCOL_ERROR)},

      {"RFC 7541 2.3.3", "an indexed field beyond both tables", "", headers(1, ES | EH, integer(0x80, 7, 70)),
       goawayWith(NGHTTP2_COMPRESSION_ERROR)},
      {"RFC 7541 2.3.3", "a literal whose name index is beyond both tables", "",
       headers(1, ES | EH, integer(0x00, 4, 70) + string("x")), goawayWith(NGHTTP2_COMPRESSION_ERROR)},
      {"RFC 7541 4.2", "a table size update after a field", "", headers(1, ES | EH, block + "\x20"),
       goawayWith(NGHTTP2_COMPRESSION_ERROR)},
      {"RFC 7541 5.1", "an integer beyond every limit", "",
       headers(1, ES | EH, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), goawayWith(NGHTTP2_COMPRESSION_ERROR)},
      {"RFC 7541 5.2", "Huffman padding longer than 7 bits", "", huffman("\x1f\xff"),
       goawayWith(NGHTTP2_COMPRESSION_ERROR)},
      {"RFC 7541 5.2", "Huffman padding of zeros", "", huffman("\x18"), goawayWith(NGHTTP2_COMPRESSION_ERROR)},
      {"RFC 7541 5.2", "a Huffman string holding EOS", "", huffman("\xff\xff\xff\xff"),
       goawayWith(NGHTTP2_COMPRESSION_ERROR)},
      {"RFC 7541 6.1", "index 0", "", headers(1, ES | EH, "\x80"), goawayWith(NGHTTP2_COMPRESSION_ERROR)},
      {"RFC 7541 6.3", "a table size update above SETTINGS_HEADER_TABLE_SIZE", "",
       headers(1, ES | EH, integer(0x20, 5, 4097) + block), goawayWith(NGHTTP2_COMPRESSION_ERROR)},
  };
}

// What the client saw on one connection.
struct Seen {
  // In order of arrival, which the check that nothing follows a GOAWAY relies on.
  std::vector<RawFrame> frames;
  bool closed = false;
  bool finalAcknowledged = false;  // the PING after the offending frames came back
};

// Must differ from the payloads of the other PINGs on the connection, such as the 7 used in a row.
// Otherwise the acknowledgement of an earlier PING would pass for the one sent after the offending
// frames.
constexpr std::uint64_t kFinalPing = 0x5eedf00d;

// Suspends only the calling coroutine. The executor goes on with its other work meanwhile, where a
// blocking sleep would hold up its thread.
Task<> pause(asio::any_io_executor executor, std::chrono::milliseconds span) {
  asio::steady_timer timer(executor, span);
  co_await timer.async_wait(useTask);
}

// True once the stream has nothing more to come from the server: a reset, or an answer carried to
// its end. HEADERS without END_STREAM do not count, since the body is still on its way.
bool answeredOrReset(const std::vector<RawFrame>& frames, std::int32_t id) {
  for (const auto& frame : frames) {
    if (frame.streamId != id) continue;
    if (frame.type == NGHTTP2_RST_STREAM) return true;
    // The type is tested along with the flag because the same bit means something else on other
    // frames, such as ACK on SETTINGS and PING.
    if ((frame.type == NGHTTP2_DATA || frame.type == NGHTTP2_HEADERS) && (frame.flags & NGHTTP2_FLAG_END_STREAM))
      return true;
  }
  return false;
}

// Plays one row on a connection of its own, so a connection error in one row leaves the others
// untouched. The server and the row are taken by reference and have to outlive the coroutine,
// which holds here because the caller awaits it at once.
Task<Seen> runRow(ServerFixture& server, const Row& row, bool later) {
  auto peer = RawPeer::make(server.executor());
  Seen seen;
  auto connected = co_await peer->connect(server.port());
  // An empty result is enough to report a failed connection: with no GOAWAY, no close and no
  // acknowledgement in it, it fails the checks for all three kinds of outcome.
  if (!connected) co_return seen;
  const std::string finalPing = ping(kFinalPing);
  // Writes may fail part-way once the server has ended the connection: what it sent says enough.
  if (!later) {
    // Everything arrives together, so the server may parse the offending frames before a handler
    // has run for the request ahead of them.
    co_await peer->write(opening() + row.stage + row.offending + finalPing);
  } else if (row.midBlock) {
    // Nothing may come between the parts of a header block; the pause lets the server read them apart.
    co_await peer->write(opening() + row.stage);
    co_await pause(server.executor(), 20ms);
    // sync() cannot be used in this branch because its round trip would put a frame inside the
    // open header block, and that is itself a connection error.
    co_await peer->write(row.offending + finalPing);
  } else {
    co_await peer->write(opening() + row.stage);
    // The round trip shows that the server has taken in the stage before the offending frames are
    // sent. It does not show that a handler has finished, which is what the settle wait below is
    // for.
    co_await peer->sync();
    if (row.settle != 0) {
      // A reset also counts as settled, so that rows on "/abort" go on as soon as the server has
      // reset the stream.
      const std::function<bool()> settled = [&] { return answeredOrReset(peer->frames, row.settle); };
      co_await peer->until(settled);
    }
    co_await peer->write(row.offending + finalPing);
  }
  const std::function<bool()> over = [&] { return peer->acknowledged(kFinalPing); };
  // When a GOAWAY is expected, the last PING is not acknowledged, so this wait relies on until()
  // giving up by itself.
  co_await peer->until(over);
  // Answers and resets that handlers make come when they run, which may be after the acknowledgement.
  const Outcome& expected = row.expected;
  // Waits only for what the row expects. A GOAWAY row with no answered stream is done at once,
  // while a reset row waits for RST_STREAM on its stream with whatever code it carries;
  // expectOutcome() judges the code later.
  const std::function<bool()> handled = [&] {
    if (expected.answered != 0 && !answeredOrReset(peer->frames, expected.answered)) return false;
    if (expected.kind != Outcome::reset) return true;
    for (const auto& frame : peer->frames) {
      if (frame.type == NGHTTP2_RST_STREAM && frame.streamId == expected.streamId) return true;
    }
    return false;
  };
  co_await peer->until(handled);
  // One more round trip: whatever the server had queued by now has come in before its acknowledgement.
  co_await peer->sync();
  seen.finalAcknowledged = peer->acknowledged(kFinalPing);
  seen.closed = peer->closed;
  // Copied before the close, because the peer goes away with this coroutine while the result is
  // judged after the whole run.
  seen.frames = peer->frames;
  peer->close();
  co_return seen;
}

// Reads the error code, sent with the most significant octet first. In a GOAWAY it follows the
// four octets of the last stream id, so it starts at 4; in an RST_STREAM it is the whole payload
// and starts at 0.
std::uint32_t codeOf(const RawFrame& frame) {
  const std::size_t at = frame.type == NGHTTP2_GOAWAY ? 4 : 0;
  // A payload too short to hold a code gives a value that no row expects, so the comparison fails
  // instead of reading past the end.
  if (frame.payload.size() < at + 4) return 0xffffffff;
  std::uint32_t code = 0;
  // The cast keeps an octet of 0x80 or more from being sign-extended where char is signed, which
  // would set all the higher bits of the code.
  for (std::size_t i = at; i < at + 4; ++i) code = (code << 8) | static_cast<unsigned char>(frame.payload[i]);
  return code;
}

// The position in the array is the frame type's number, so the order must stay as it is. A type
// past the end is shown by number: 0x20 becomes "type 32".
std::string typeName(std::uint8_t type) {
  static const char* const names[] = {"DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
                                      "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
  return type < std::size(names) ? names[type] : "type " + std::to_string(type);
}

// Puts a whole connection on one line for failure messages, for example "SETTINGS(0) GOAWAY(0,
// PROTOCOL_ERROR) closed".
std::string describe(const Seen& seen) {
  std::string text;
  for (const auto& frame : seen.frames) {
    text += typeName(frame.type);
    text += "(" + std::to_string(frame.streamId);
    if (frame.type == NGHTTP2_GOAWAY || frame.type == NGHTTP2_RST_STREAM) {
      text += std::string(", ") + nghttp2_http2_strerror(codeOf(frame));
    }
    text += ") ";
  }
  if (seen.closed) text += "closed";
  return text;
}

// Sorts the frames into a GOAWAY code, resets by stream and answered streams, then checks them
// against the row. It needs only the recorded frames and flags, so both tests in this file use it.
void expectOutcome(const Seen& seen, const Outcome& expected) {
  SCOPED_TRACE("frames: " + describe(seen));
  // Optional, because 0 is a real code (NO_ERROR): a GOAWAY carrying it must not look like no
  // GOAWAY at all.
  std::optional<std::uint32_t> goaway;
  bool afterGoaway = false;
  // Keeps all codes for a stream, not just the last, so that a second RST_STREAM on the same
  // stream fails the comparison.
  std::map<std::int32_t, std::vector<std::uint32_t>> resets;
  std::map<std::int32_t, bool> answered;
  for (const auto& frame : seen.frames) {
    // Must come before the next line. This way the GOAWAY itself is not counted as following, but
    // any frame after it is, including a second GOAWAY.
    afterGoaway |= goaway.has_value();
    if (frame.type == NGHTTP2_GOAWAY) goaway = codeOf(frame);
    if (frame.type == NGHTTP2_RST_STREAM) resets[frame.streamId].push_back(codeOf(frame));
    // The response's HEADERS are enough here. A row can therefore expect a stream to be both
    // answered and reset, as when the server stops an upload it has already answered.
    if (frame.type == NGHTTP2_HEADERS) answered[frame.streamId] = true;
  }
  switch (expected.kind) {
    case Outcome::goaway:
      EXPECT_EQ(goaway, expected.code);
      EXPECT_FALSE(afterGoaway) << "nothing follows the GOAWAY";
      EXPECT_TRUE(seen.closed);
      break;
    case Outcome::reset:
      EXPECT_EQ(goaway, std::nullopt);
      // Looking up a stream without resets inserts an empty list, which differs from the single
      // expected code, so a missing reset fails here as well.
      EXPECT_EQ(resets[expected.streamId], std::vector<std::uint32_t>{expected.code});
      // The PING was sent after the offending frames, so its acknowledgement shows that the
      // connection outlived them.
      EXPECT_TRUE(seen.finalAcknowledged);
      break;
    case Outcome::carriesOn:
      EXPECT_EQ(goaway, std::nullopt);
      EXPECT_TRUE(resets.empty());
      EXPECT_TRUE(seen.finalAcknowledged);
      break;
  }
  // Checked for all kinds. 0 can mean "no stream" because stream 0 belongs to the connection and
  // carries no request.
  if (expected.answered != 0) {
    EXPECT_TRUE(answered[expected.answered]) << "stream " << expected.answered;
  }
}

// All rows share one server, with a new connection for each run, so the server also has to stay
// usable after every connection error before it. Results are stored first and judged after run()
// returns.
TEST(Http2Conformance, AnswersEachViolationAsTheRfcsAsk) {
  const auto rows = conformanceRows();
  http2::ServerLimits limits;
  // Long enough that no stream answered early is reset for time while a row runs, however slow the machine.
  limits.unreadBodyTime = 30s;
  ServerFixture server(conformanceHandler(), limits);
  // Index 0 holds the run with a single write and index 1 the one with a later write, matching the
  // values of later in both loops. The size is fixed up front so that results can be stored by row
  // number.
  std::vector<std::array<Seen, 2>> seen(rows.size());
  bool ok = server.run(
      [&]() -> Task<> {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          for (int later = 0; later < 2; ++later) {
            auto result = co_await runRow(server, rows[i], later == 1);
            seen[i][later] = std::move(result);
          }
        }
      },
      120s);
  // If run() did not finish, some results are still empty, and checking them would report failures
  // that say nothing about their rows.
  ASSERT_TRUE(ok);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int later = 0; later < 2; ++later) {
      SCOPED_TRACE(std::string(rows[i].section) + ": " + rows[i].name +
                   (later ? " (offending frames in a later write)" : " (all in one write)"));
      expectOutcome(seen[i][later], rows[i].expected);
    }
  }
}

// A request answered before its body ended keeps its stream (and the checks on it) for a grace time; a client
// that ends the body within it closes the stream without any reset, one that does not is asked to stop.
TEST(Http2Conformance, AnAnsweredRequestsUnreadBodyIsTakenInForAGraceTimeOnly) {
  struct Case {
    const char* name;
    std::string after;  // sent once the answer is complete
    // Whether the server must reset the stream. The code expected then is NO_ERROR, because the
    // request was answered and only the rest of its body is unwanted.
    bool reset;
  };
  const std::vector<Case> cases{
      {"the client sends nothing more", "", true},
      {"the body goes on without end", data(1, 0, "abc"), true},
      {"the body ends in time", data(1, ES, "abc"), false},
  };
  // Short, so that the wait for it to pass stays short too: the pause below is 5 * 100 ms = 500 ms
  // for each case.
  const auto grace = 100ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http2::ServerLimits limits;
    limits.unreadBodyTime = grace;
    ServerFixture server(conformanceHandler(), limits);
    Seen seen;
    bool ok = server.run([&]() -> Task<> {
      auto peer = RawPeer::make(server.executor());
      auto connected = co_await peer->connect(server.port());
      EXPECT_TRUE(connected);
      // The POST leaves its body open and "/" answers without reading it, which puts the stream
      // into the state under test.
      co_await peer->write(opening() + post(1, "/"));
      // Waits for the DATA frame that ends the answer, not just for its HEADERS, so that what the
      // client sends next falls after the complete answer.
      const std::function<bool()> answered = [&] {
        for (const auto& frame : peer->frames) {
          if (frame.streamId == 1 && frame.type == NGHTTP2_DATA && (frame.flags & ES)) return true;
        }
        return false;
      };
      co_await peer->until(answered);
      // For the first case this is an empty string, so the client stays silent and the passing of
      // time alone must bring the reset.
      co_await peer->write(c.after);
      // Well past the grace time: a reset has come by then, or none will.
      co_await pause(server.executor(), 5 * grace);
      auto synced = co_await peer->sync();
      // This round trip takes the place of the last PING used in runRow(): expectOutcome() reads
      // it as proof that the connection is still open after the grace time.
      seen.finalAcknowledged = synced;
      seen.frames = peer->frames;
      peer->close();
    });
    ASSERT_TRUE(ok);
    // Both outcomes also require an answer on stream 1, so a reset that came in place of the
    // response would not pass.
    expectOutcome(seen, (c.reset ? resetWith(1, NGHTTP2_NO_ERROR) : carriesOn()).answering(1));
  }
}

}  // namespace
}  // namespace quill::test
