// Bodies under flow control: a large answer to a client that stops reading, an upload the handler reads late,
// and an upload the handler never reads.
#include "h2_client.hpp"
#include "server_fixture.hpp"

#include "http2/settings.hpp"

#include <gtest/gtest.h>

namespace quill::test {
namespace {

// The timer lives in the coroutine's frame, so it outlasts the suspension. The wait suspends this
// coroutine alone; others on the executor keep running.
Task<> sleepFor(asio::any_io_executor executor, std::chrono::milliseconds span) {
  asio::steady_timer timer(executor, span);
  co_await timer.async_wait(useTask);
}

// Counts offsets from 0, so it fits a whole body and not a piece from its middle. The cast matters
// where char is signed: patternByte(20) is 140, which a signed char would hold as -116. An empty
// body passes, which is why the tests check the size as well.
bool followsPattern(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<std::uint8_t>(bytes[i]) != patternByte(i)) return false;
  }
  return true;
}

TEST(Http2FlowControl, ALargeAnswerWaitsForTheClientWithBoundedBuffers) {
  constexpr std::size_t kSize = 8 << 20;
  constexpr std::size_t kChunk = 64 << 10;
  std::size_t handedOver = 0;  // bytes whose write() has returned
  bool writeFailed = false;
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request&) -> Task<> {
    Bytes chunk(kChunk);
    for (std::size_t offset = 0; offset < kSize; offset += kChunk) {
      // The pattern runs on over the whole body instead of restarting with each chunk, so a lost
      // or swapped chunk shows: patternByte(0) is 0, while patternByte(65536), the first byte of
      // the second chunk, is 5.
      for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = patternByte(offset + i);
      if (!co_await response.write(chunk)) {
        writeFailed = true;
        co_return;
      }
      // Counted after write() has returned, so a chunk whose write is still suspended is not in
      // the sum.
      handedOver += kChunk;
    }
  }));
  std::size_t handedOverWhilePaused = 0;
  // Results are copied out of the coroutine and checked after run() returns: the ASSERT macros
  // leave with a plain return, which a coroutine does not allow.
  ClientStream stream;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    client->submit("GET", "/large");
    // Takes effect before the reader's next read. A read already pending may still complete, with
    // at most 16384 bytes.
    client->pauseReading(true);
    // Gives the server time to fill the windows and its buffer and then stall; the count taken
    // afterwards is the level at which it stopped.
    co_await sleepFor(server.executor(), 300ms);
    handedOverWhilePaused = handedOver;
    client->pauseReading(false);
    // The result of until() is not looked at: after a timeout the copied stream is incomplete and
    // the checks on its size and content fail. The first request of a client has stream id 1.
    co_await client->until([&] { return client->streams[1].closed; }, 30000ms);
    stream = client->streams[1];
    client->close();
  });
  ASSERT_TRUE(ok);
  // The client's windows (64 KiB), the stream's buffer and one chunk in hand: nothing more is taken in.
  EXPECT_GT(handedOverWhilePaused, 0u);
  // The last kChunk allows for a chunk that was accepted while the buffer was still below its
  // mark.
  EXPECT_LE(handedOverWhilePaused, 65535 + http2::kResponseBufferHigh + kChunk);
  EXPECT_FALSE(writeFailed);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.body.size(), kSize);
  EXPECT_TRUE(followsPattern(stream.body));
}

TEST(Http2FlowControl, ABodySourceIsReadOnlyAsTheClientTakesIt) {
  constexpr std::size_t kSize = 8 << 20;
  PatternSource source;
  bool written = false;
  // The handler refers to `source` and `written` in the test's frame, so both are declared ahead
  // of the server.
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request&) -> Task<> {
    response.header().set("Content-Length", std::to_string(kSize));
    const auto result = co_await response.writeFrom(source, 0, kSize);
    written = result.has_value();
  }));
  std::uint64_t readWhilePaused = 0;
  ClientStream stream;
  std::vector<ClientFrame> frames;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    client->submit("GET", "/large");
    client->pauseReading(true);
    co_await sleepFor(server.executor(), 300ms);
    // A high-water mark of offsets, not a sum: it tells how far into the body the server has
    // reached while the client is not reading.
    readWhilePaused = source.readUpTo;
    client->pauseReading(false);
    co_await client->until([&] { return client->streams[1].closed; }, 30000ms);
    stream = client->streams[1];
    frames = client->frames;
    client->close();
  });
  ASSERT_TRUE(ok);
  // Nothing is read ahead of the client's windows (64 KiB): the source has no buffer of its own.
  EXPECT_GT(readWhilePaused, 0u);
  // Tighter than the bound for write() in the test above, which adds the response buffer and a
  // chunk on top of the same 65535 bytes.
  EXPECT_LE(readWhilePaused, 65535u);
  EXPECT_TRUE(written);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.body.size(), kSize);
  EXPECT_TRUE(followsPattern(stream.body));
  // The declared length is complete with the source's last bytes: their frame ends the stream.
  std::vector<ClientFrame> data;
  // Other streams and frame types are left out, so that back() is the last DATA frame of this
  // answer.
  for (const auto& frame : frames) {
    if (frame.type == NGHTTP2_DATA && frame.streamId == 1) data.push_back(frame);
  }
  ASSERT_FALSE(data.empty());
  EXPECT_TRUE(data.back().flags & NGHTTP2_FLAG_END_STREAM);
  // An empty closing DATA frame would also carry END_STREAM; the length tells the two apart.
  EXPECT_GT(data.back().length, 0u);
}

TEST(Http2FlowControl, AnUploadWaitsForTheHandlerToRead) {
  constexpr std::size_t kSize = 8 << 20;
  bool reading = false;
  // The handler polls `reading` each millisecond and does not touch the body until the client side
  // sets it, so what arrives before then has to stay within the receive windows.
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request& request) -> Task<> {
    while (!reading) co_await sleepFor(request.cancellation()->executor(), 1ms);
    std::string body;
    std::array<std::uint8_t, 16384> chunk;
    for (;;) {
      auto n = co_await request.readBody(chunk);
      // An error and the end of the body both leave the loop. A broken upload therefore shows as a
      // smaller number in the answer.
      if (!n || *n == 0) break;
      body.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    // The temporary string lives until the end of the full expression, and so through the
    // suspended write that views its bytes.
    co_await response.write(asBytes(std::to_string(body.size()) + (followsPattern(body) ? " intact" : " damaged")));
  }));
  std::size_t providedBeforeReading = 0;
  ClientStream stream;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    // The session keeps a pointer to this object and draws from it as the windows open, so it has
    // to outlive the stream.
    Upload upload{kSize};
    client->submit("POST", "/upload", {}, &upload);
    co_await sleepFor(server.executor(), 300ms);
    // Counts bytes the session has taken for DATA frames. With 8 MiB to send and 1 MiB granted, it
    // stops at 1048576 or below.
    providedBeforeReading = upload.provided;
    reading = true;
    co_await client->until([&] { return client->streams[1].closed; }, 30000ms);
    stream = client->streams[1];
    client->close();
  });
  ASSERT_TRUE(ok);
  // The stream and the connection each grant 1 MiB; the client can send no more until the handler reads.
  EXPECT_GT(providedBeforeReading, 0u);
  EXPECT_LE(providedBeforeReading, std::size_t{1} << 20);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.body, std::to_string(kSize) + " intact");
}

TEST(Http2FlowControl, AnUnreadUploadDoesNotStallTheConnection) {
  // One handler serves both uploads, chosen by path, as they have to share a connection for the
  // test to mean anything.
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request& request) -> Task<> {
    if (request.path == "/ignores") {
      // Lets the upload fill the connection's window, then answers without reading it.
      co_await sleepFor(request.cancellation()->executor(), 200ms);
      co_await response.write(asBytes("ignored"));
      co_return;
    }
    std::size_t total = 0;
    std::array<std::uint8_t, 16384> chunk;
    for (;;) {
      auto n = co_await request.readBody(chunk);
      if (!n || *n == 0) break;
      total += *n;
    }
    co_await response.write(asBytes(std::to_string(total)));
  }));
  std::map<std::int32_t, ClientStream> streams;
  std::size_t ignoredProvided = 0;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    Upload ignored{4 << 20};
    client->submit("POST", "/ignores", {}, &ignored);
    co_await client->until([&] { return client->streams[1].closed; });
    ignoredProvided = ignored.provided;
    // At 3 MiB this is larger than the connection's 1 MiB window. It can complete only if the
    // window is refilled, including what the unread upload had used up.
    Upload read{3 << 20};
    client->submit("POST", "/reads", {}, &read);
    // Client streams have odd ids, so the second request is stream 3.
    co_await client->until([&] { return client->streams[3].closed; });
    streams = client->streams;
    client->close();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(streams[1].body, "ignored");
  // The answer came first; the client was asked to stop sending, without error.
  EXPECT_LT(ignoredProvided, std::size_t{4} << 20);
  EXPECT_EQ(streams[1].resetCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(streams[3].body, std::to_string(3 << 20));
}

// A header block over the announced MAX_HEADER_LIST_SIZE, sent in frames as large as the server allows.
TEST(Http2FlowControl, AnOversizedHeaderListIsAnswered431) {
  bool handlerCalled = false;
  ServerFixture server(makeHandler([&](http::ResponseWriter&, http::Request&) -> Task<> {
    handlerCalled = true;
    // Makes the lambda a coroutine, which its Task return type needs.
    co_return;
  }));
  std::string status;
  std::string body;
  bool ok = server.run([&]() -> Task<> {
    // A bare socket is used here, so the test builds the preface, the frames and the header block
    // itself.
    asio::ip::tcp::socket socket(server.executor());
    co_await socket.async_connect({asio::ip::address_v4::loopback(), server.port()}, useTask);
    std::string opening(kClientPreface);
    opening += rawFrame(NGHTTP2_SETTINGS, 0, 0, "");
    opening += rawFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");  // takes on the server's 1 MiB frame size
    co_await asio::async_write(socket, asio::buffer(opening), useTask);

    std::vector<std::pair<std::string, std::string>> fields{
        {":method", "GET"}, {":scheme", "https"}, {":authority", "example.qil"}, {":path", "/"}};
    // 18 values of 59000 bytes make 1062000 bytes, above 1 MiB (1048576) even before names and the
    // 32 bytes that HTTP/2 counts per field. Huffman coding shrinks the block on the wire: 59000
    // times 'a' at 5 bits is 36875 bytes.
    for (int i = 0; i < 18; ++i) fields.emplace_back("x-big-" + std::to_string(i), std::string(59000, 'a' + i % 26));
    std::vector<nghttp2_nv> nv;
    // The entries point into the strings of `fields`, which must stay unchanged until the block is
    // deflated.
    for (auto& [name, value] : fields) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_deflate_new(&deflater, 4096);
    // The bound is an upper limit; the block is cut to the length really written further down.
    std::string block(nghttp2_hd_deflate_bound(deflater, nv.data(), nv.size()), '\0');
    auto length = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                        nv.data(), nv.size());
    nghttp2_hd_deflate_del(deflater);
    block.resize(static_cast<std::size_t>(length));
    // END_HEADERS puts the whole block in a single frame with no CONTINUATION, and END_STREAM says
    // that no body follows.
    std::string headers = rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, block);
    co_await asio::async_write(socket, asio::buffer(headers), useTask);

    nghttp2_hd_inflater* inflater = nullptr;
    // HPACK state belongs to the connection, so one inflater serves all header blocks read in the
    // loop.
    nghttp2_hd_inflate_new(&inflater);
    for (;;) {
      auto frame = co_await readRawFrame(socket);
      if (!frame) break;
      if (frame->streamId != 1) continue;
      if (frame->type == NGHTTP2_HEADERS) {
        auto* in = reinterpret_cast<std::uint8_t*>(frame->payload.data());
        std::size_t left = frame->payload.size();
        for (;;) {
          nghttp2_nv out;
          int flags = 0;
          // A call yields at most one field, hence the loop. The last argument says that the input
          // holds the block to its end.
          auto used = nghttp2_hd_inflate_hd2(inflater, &out, &flags, in, left, 1);
          if (used < 0) break;
          in += used;
          left -= static_cast<std::size_t>(used);
          if (flags & NGHTTP2_HD_INFLATE_EMIT) {
            if (std::string_view(reinterpret_cast<char*>(out.name), out.namelen) == ":status") {
              status.assign(reinterpret_cast<char*>(out.value), out.valuelen);
            }
          }
          if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            // Readies the inflater for another header block.
            nghttp2_hd_inflate_end_headers(inflater);
            break;
          }
          if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
        }
      } else if (frame->type == NGHTTP2_DATA) {
        body += frame->payload;
      }
      // Without this stop the loop would wait for further frames on a connection that may stay
      // open.
      if (frame->flags & NGHTTP2_FLAG_END_STREAM || frame->type == NGHTTP2_RST_STREAM) break;
    }
    nghttp2_hd_inflate_del(inflater);
  });
  ASSERT_TRUE(ok);
  EXPECT_FALSE(handlerCalled);
  EXPECT_EQ(status, "431");
  EXPECT_EQ(body, "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>");
}

}  // namespace
}  // namespace quill::test
