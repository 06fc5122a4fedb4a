// One request and its answer: what the handler sees of the request, and how its answer reaches a real client.
#include "h2_client.hpp"
#include "server_fixture.hpp"

#include "http2/request_target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace quill::test {
namespace {

// The timer and the executor live in the coroutine's frame, so they last as long as the wait does.
Task<> sleepFor(asio::any_io_executor executor, std::chrono::milliseconds span) {
  asio::steady_timer timer(executor, span);
  co_await timer.async_wait(useTask);
}

// Gives bytes `from` to `from + count - 1` of the shared test pattern: patternText(5, 3) holds
// bytes 5, 6 and 7. Positions are absolute, so a body read from a wrong offset differs from the
// expected text.
std::string patternText(std::size_t from, std::size_t count) {
  std::string text;
  for (std::size_t i = from; i < from + count; ++i) text += static_cast<char>(patternByte(i));
  return text;
}

// Writes one line per field in stored order, so a single string comparison covers names, values,
// order, repeats and fields that should be absent. No fields give an empty string.
std::string headerList(const http::Headers& headers) {
  std::string text;
  for (const auto& field : headers) text += field.name + ": " + field.value + "\n";
  return text;
}

// One GET of "/" on a connection of its own: the stream as the client saw it close, or nothing when the run
// failed.
std::optional<ClientStream> getOnce(ServerFixture& server) {
  ClientStream stream;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    client->submit("GET", "/");
    // Streams opened by a client have odd numbers, so the first request on a connection is 1 and
    // the next ones are 3, 5 and 7. The index creates an entry when there is none yet, so the
    // condition may be tested before any answer arrives.
    co_await client->until([&] { return client->streams[1].closed; });
    stream = client->streams[1];
    client->close();
  });
  if (!ok) return std::nullopt;
  return stream;
}

TEST(Http2RequestTarget, TakesThePathApart) {
  struct Case {
    const char* field;
    bool valid;
    const char* escapedPath;
    const char* path;
    const char* query;
    bool hasQuery;
  };
  // The first '?' splits the target and later ones belong to the query. In "/a%20b/%2F?x=1&y" the
  // query "x=1&y" stays as sent, the escaped path keeps its escapes, and the path decodes to "/a
  // b//", where the escaped slash can no longer be told from a real one. "/q?" has an empty query
  // but still sets hasQuery, unlike "/q". Broken escapes and control characters refuse the whole
  // target.
  const std::vector<Case> cases{
      {"/", true, "/", "/", "", false},
      {"/a%20b/%2F?x=1&y", true, "/a%20b/%2F", "/a b//", "x=1&y", true},
      {"/q?", true, "/q", "/q", "", true},
      {"/a?b?c", true, "/a", "/a", "b?c", true},
      {"/%e2%80%a6", true, "/%e2%80%a6", "/\xe2\x80\xa6", "", false},
      {"*", true, "*", "*", "", false},
      {"/bad%zz", false, "", "", "", false},
      {"/cut%4", false, "", "", "", false},
      {"/cut%", false, "", "", "", false},
      {"/ctl\x01", false, "", "", "", false},
      // Paths of eight bytes and more are first looked through sixteen bytes at a time.
      {"/index.html", true, "/index.html", "/index.html", "", false},
      {"/docs/guides/first-steps.html", true, "/docs/guides/first-steps.html", "/docs/guides/first-steps.html", "",
       false},
      {"/docs/guides/first%20steps", true, "/docs/guides/first%20steps", "/docs/guides/first steps", "", false},
      {"/docs/guides/page?x=1", true, "/docs/guides/page", "/docs/guides/page", "x=1", true},
      {"/docs/guides/first\x7fsteps", false, "", "", "", false},
      {"/docs/guides/\x1b", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Fields left from an earlier request are written over, as a reused request's are.
    std::string escapedPath = "/earlier%20one";
    std::string path = "/earlier one";
    std::string query = "earlier=1";
    bool hasQuery = true;
    const bool parsed = http2::parseRequestTarget(c.field, {escapedPath, path, query, hasQuery}).has_value();
    ASSERT_EQ(parsed, c.valid);
    // After a refusal the contents of the four fields are left unspecified here; only the refusal
    // counts.
    if (!c.valid) continue;
    EXPECT_EQ(escapedPath, c.escapedPath);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
    EXPECT_EQ(hasQuery, c.hasQuery);
  }
}

TEST(Http2Exchange, HandsTheRequestToTheHandler) {
  // Holds copies, so the checks can run after the handler and its request are gone.
  struct Seen {
    std::string method, scheme, authority, escapedPath, path, query, remoteAddress, headers;
    bool hasQuery = false;
    std::optional<std::uint64_t> contentLength;
    std::string body;
  };
  std::vector<Seen> seen;
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request& request) -> Task<> {
    // Filled by position, so the values must follow the order in which Seen declares its members.
    // The body starts empty and is appended below.
    Seen s{request.method, request.scheme,        request.authority, request.escapedPath,
           request.path,   request.query,         request.remoteAddress, headerList(request.headers),
           request.hasQuery, request.contentLength, ""};
    std::array<std::uint8_t, 3> chunk;  // small on purpose: the body comes in several reads
    for (;;) {
      // An error and a count of zero both end the loop, zero being the normal end of the body.
      // With three-byte chunks, a ten-byte body takes at least four reads before that.
      auto n = co_await request.readBody(chunk);
      if (!n || *n == 0) break;
      s.body.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    // Stored once the body is complete. The client waits for the previous requests before it sends
    // the next valid one, so the order of `seen` is fixed.
    seen.push_back(std::move(s));
    co_await response.write(asBytes("ok"));
  }));
  std::string clientAddress;
  std::map<std::int32_t, ClientStream> streams;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    http::Headers fields;
    fields.add("user-agent", "test");
    fields.add("cookie", "a=1");
    fields.add("x-order", "1");
    // The second cookie comes after another field, so joining the two has to reach back over
    // "x-order" without disturbing the order of the rest.
    fields.add("cookie", "b=2");
    fields.add("x-order", "2");
    client->submit("GET", "/a%20b/%2F?x=1&y", fields);
    co_await client->until([&] { return client->streams[1].closed; });
    // The client gets only a pointer to the upload, so it has to live until the stream has closed;
    // the same goes for `undeclared` below.
    Upload upload{10};
    http::Headers declared;
    declared.add("content-length", "10");
    client->submit("POST", "/form", declared, &upload);
    // Sent beside the upload on stream 3, this malformed path gets stream 5. The upload and the
    // later PUT on stream 7 must succeed all the same.
    client->submit("GET", "/bad%zz");
    co_await client->until([&] { return client->streams[3].closed && client->streams[5].closed; });
    Upload undeclared{5};
    client->submit("PUT", "/stream", {}, &undeclared);
    co_await client->until([&] { return client->streams[7].closed; });
    // Copied out because the client belongs to this coroutine, while the checks run after it has
    // ended.
    streams = client->streams;
    client->close();
  });
  ASSERT_TRUE(ok);
  ASSERT_EQ(seen.size(), 3u);  // the malformed path never reaches the handler
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].scheme, "https");
  EXPECT_EQ(seen[0].authority, "example.qil");
  EXPECT_EQ(seen[0].escapedPath, "/a%20b/%2F");
  EXPECT_EQ(seen[0].path, "/a b//");
  EXPECT_EQ(seen[0].query, "x=1&y");
  EXPECT_TRUE(seen[0].hasQuery);
  EXPECT_TRUE(seen[0].remoteAddress.starts_with("127.0.0.1:")) << seen[0].remoteAddress;
  // Order kept; the split cookie joined in the first one's place, as an HTTP/1.1 server needs it.
  EXPECT_EQ(seen[0].headers, "user-agent: test\ncookie: a=1; b=2\nx-order: 1\nx-order: 2\n");
  EXPECT_EQ(seen[0].contentLength, 0u);  // it ended with its headers: no body at all
  EXPECT_EQ(seen[0].body, "");

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].contentLength, 10u);
  std::string expectedBody;
  for (std::size_t i = 0; i < 10; ++i) expectedBody += static_cast<char>(patternByte(i));
  EXPECT_EQ(seen[1].body, expectedBody);
  EXPECT_EQ(seen[2].method, "PUT");
  // Without a content-length field the length is unknown, which differs from the known zero of a
  // request that ends with its headers.
  EXPECT_FALSE(seen[2].contentLength);
  EXPECT_EQ(seen[2].body, expectedBody.substr(0, 5));

  EXPECT_EQ(streams[1].status, 200);
  // A bad path costs only its own stream, which is reset rather than answered with an error
  // status.
  EXPECT_EQ(streams[5].resetCode, NGHTTP2_PROTOCOL_ERROR);
}

TEST(Http2Exchange, SendsInformationalAnswersThenTheFinalOne) {
  ServerFixture server(makeHandler([](http::ResponseWriter& response, http::Request&) -> Task<> {
    // Set before the 103 and not removed, so it has to appear in the informational answer and
    // again in the final one.
    response.header().set("Link", "</style.css>; rel=preload");
    response.writeHeader(103);
    response.header().set("Content-Type", "text/plain");
    response.header().add("X-Mixed-Case", "Value");
    // This field and the five after it concern a single HTTP/1.1 connection and have no place in
    // an HTTP/2 answer. All six are missing from the expected list.
    response.header().add("Connection", "close");
    response.header().add("Transfer-Encoding", "chunked");
    response.header().add("Keep-Alive", "timeout=5");
    response.header().add("Proxy-Connection", "keep-alive");
    response.header().add("Upgrade", "h2c");
    response.header().add("TE", "gzip");
    // A value with a control character loses the whole field; it is not cut or repaired. Spaces
    // around a value, as in the next field, are trimmed and the field stays.
    response.header().add("X-Split", "a\r\nb");
    response.header().add("X-Padded", "  kept  ");
    // Past the first eight bytes, which are checked together.
    response.header().add("X-Long-Split", "0123456789\x01" "abcdef");
    response.header().add("X-Long-Delete", "0123456789abc\x7f");
    // A tab is the one control character let through, so this field is in the expected list while
    // its neighbours with \x01 and \x7f are not.
    response.header().add("X-Long-Tab", "0123456789\tabcdef");
    // Past the first sixteen, in the last bytes, which are checked again with some before them.
    response.header().add("X-Tail-Split", "0123456789abcdefghij\x01k");
    // A space is not allowed in a field name, so the field is dropped although its value is fine.
    response.header().add("X-A-Long-Field-Name Here", "1");
    // Bytes of 0x80 and above pass in a value; the same two bytes in a name, further down, drop
    // the field.
    response.header().add("X-Eight-Bit", "caf\xc3\xa9 au lait");
    // Four to seven bytes, checked as one word of their first and last four.
    response.header().add("X-Short-Split", "ab\ncd");
    // The literal is in two parts because a hex escape takes every hex digit that follows, and
    // "abc" would become part of it.
    response.header().add("X-Short-Delete", "\x7f" "abc");
    // Seven bytes: the first word covers bytes 0 to 3 and the last one bytes 3 to 6, so the bad
    // byte at 6 is seen only by the second.
    response.header().add("X-Short-End", "abcdef\x01");
    response.header().add("X-Short-Tab", "ab\tcd");
    response.header().add("X-Short", "1234");
    response.header().add("X-Bad Name-Here", "1");
    response.header().add("X-Bad-Name-Here:", "1");
    response.header().add("X-Name-Caf\xc3\xa9", "1");
    // Names are sent in lower case, as HTTP/2 requires; digits, '_', '~' and '!' are legal in them
    // and stay.
    response.header().add("X-LONG-UPPER-CASE-NAME-09", "1");
    response.header().add("X-Other_Token~Chars!", "1");
    response.writeHeader(201);
    // Fields set after the final status are not part of it.
    response.header().add("X-Late", "1");
    co_await response.write(asBytes("hello"));
  }));
  auto got = getOnce(server);
  ASSERT_TRUE(got);
  auto& stream = *got;
  ASSERT_EQ(stream.informational.size(), 1u);
  EXPECT_EQ(headerList(stream.informational[0]), ":status: 103\nlink: </style.css>; rel=preload\n");
  EXPECT_EQ(stream.status, 201);
  EXPECT_FALSE(stream.resetCode);
  // The handler sets no date, so the server must have added it. Its value depends on the clock, so
  // its presence is checked and the field removed before the exact comparison.
  auto date = stream.headers.get("date");
  ASSERT_TRUE(date);
  stream.headers.remove("date");
  EXPECT_EQ(headerList(stream.headers),
            "link: </style.css>; rel=preload\ncontent-type: text/plain\nx-mixed-case: Value\nx-padded: kept\n"
            "x-long-tab: 0123456789\tabcdef\nx-eight-bit: caf\xc3\xa9 au lait\nx-short-tab: ab\tcd\nx-short: 1234\n"
            "x-long-upper-case-name-09: 1\n"
            "x-other_token~chars!: 1\n");
  EXPECT_EQ(stream.body, "hello");
}

TEST(Http2Exchange, KeepsEveryFieldOfAnAnswerLargerThanItsFirstBlock) {
  // Forty fields of some 80 bytes each: the answer's block outgrows the room it holds in itself, for its bytes
  // and for its entries, after its status went in.
  std::string expected;
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request&) -> Task<> {
    for (int i = 0; i < 40; ++i) {
      const std::string name = "X-Field-" + std::to_string(i);
      // The letter repeats after 26 fields, but the number at the end keeps each value distinct:
      // field 1 ends in "b1" and field 27 in "b27". Lost, doubled or swapped fields therefore show
      // in the comparison.
      const std::string value = std::string(70, static_cast<char>('a' + i % 26)) + std::to_string(i);
      response.header().add(name, value);
      expected += "x-field-" + std::to_string(i) + ": " + value + "\n";
    }
    response.writeHeader(200);
    co_await response.write(asBytes("ok"));
  }));
  auto got = getOnce(server);
  ASSERT_TRUE(got);
  auto& stream = *got;
  EXPECT_EQ(stream.status, 200);
  ASSERT_TRUE(stream.headers.get("date"));
  stream.headers.remove("date");
  EXPECT_EQ(headerList(stream.headers), expected);
  EXPECT_EQ(stream.body, "ok");
}

TEST(Http2Exchange, EndsTheAnswerAsTheHandlerLeftIt) {
  struct Case {
    const char* name;
    const char* method;
    // Several of these lambdas are coroutines that reach `writeError` through their closure. The
    // closures stay in `cases` for the whole test, so they outlive the coroutines they start.
    std::function<Task<>(http::ResponseWriter&)> handler;
    int status;
    std::string body;
    // True when the header block itself ends the stream, so that no DATA or trailers follow it.
    bool headersEndStream;
    std::string trailers;
    std::string writeError;
  };
  std::string writeError;
  const std::vector<Case> cases{
      {"nothing written", "GET", [](http::ResponseWriter&) -> Task<> { co_return; }, 200, "", true, "", ""},
      {"a body", "GET",
       [](http::ResponseWriter& r) -> Task<> {
         co_await r.write(asBytes("abc"));
         co_await r.write(asBytes("def"));
       },
       200, "abcdef", false, "", ""},
      {"a body and trailers", "GET",
       [](http::ResponseWriter& r) -> Task<> {
         co_await r.write(asBytes("abc"));
         r.trailers().add("X-Checksum", "900150983cd24fb0");
       },
       200, "abc", false, "x-checksum: 900150983cd24fb0\n", ""},
      {"trailers and no body", "GET",
       [](http::ResponseWriter& r) -> Task<> {
         r.trailers().add("Grpc-Status", "0");
         co_return;
       },
       200, "", false, "grpc-status: 0\n", ""},
      {"a flush and nothing more", "GET",
       [](http::ResponseWriter& r) -> Task<> {
         r.writeHeader(202);
         // The flush sends the headers before the server can know that nothing follows, so the
         // stream ends with a later frame. Without the flush, as in the first case, the headers
         // end it themselves.
         co_await r.flush();
       },
       202, "", false, "", ""},
      {"a HEAD answer with a body", "HEAD",
       [](http::ResponseWriter& r) -> Task<> {
         // The length may describe the body a GET would get. The bytes written are discarded, and
         // the headers end the stream.
         r.header().set("Content-Length", "3");
         co_await r.write(asBytes("xyz"));
       },
       200, "", true, "", ""},
      {"a 204 with a body", "GET",
       [&writeError](http::ResponseWriter& r) -> Task<> {
         r.writeHeader(204);
         // A 204 can't have a body, so the write reports an error to the handler, yet the answer
         // still ends normally.
         auto written = co_await r.write(asBytes("xyz"));
         if (!written) writeError = written.error().message();
       },
       204, "", true, "", "http: request method or response status code does not allow body"},
      {"more than the declared length", "GET",
       [&writeError](http::ResponseWriter& r) -> Task<> {
         r.header().set("Content-Length", "2");
         // Three bytes against a declared two are refused whole, not cut to fit, and don't count
         // towards the length. The write of two bytes that follows therefore still succeeds and
         // makes the body "xy".
         auto written = co_await r.write(asBytes("xyz"));
         if (!written) writeError = written.error().message();
         co_await r.write(asBytes("xy"));
       },
       200, "xy", false, "", "http2: handler wrote more than the declared Content-Length"},
      {"bytes, a body source, then trailers", "GET",
       [](http::ResponseWriter& r) -> Task<> {
         co_await r.write(asBytes("ab"));
         PatternSource source;
         // 40000 bytes exceed the 16384 a DATA frame may hold unless the peer allows more.
         // Starting at 5 rather than 0 shows that the offset is honoured.
         co_await r.writeFrom(source, 5, 40000);
         co_await r.write(asBytes("cd"));
         r.trailers().add("X-Checksum", "1");
       },
       200, "ab" + patternText(5, 40000) + "cd", false, "x-checksum: 1\n", ""},
      {"a small body source between bytes", "GET",
       [](http::ResponseWriter& r) -> Task<> {
         r.writeHeader(200);
         co_await r.write(asBytes("ab"));
         PatternSource source;
         // The short source must go out after "ab" and before "cd", whatever way the server takes
         // for small bodies.
         co_await r.writeFrom(source, 7, 1000);
         co_await r.write(asBytes("cd"));
       },
       200, "ab" + patternText(7, 1000) + "cd", false, "", ""},
      {"a small body source that completes the declared length, trailers in place before", "GET",
       [](http::ResponseWriter& r) -> Task<> {
         r.header().set("Content-Length", "1000");
         // The trailers are there before the body starts, so reaching the declared length must not
         // end the stream: the trailer block still has to follow.
         r.trailers().add("X-Checksum", "2");
         r.writeHeader(200);
         PatternSource source;
         co_await r.writeFrom(source, 0, 1000);
       },
       200, patternText(0, 1000), false, "x-checksum: 2\n", ""},
      {"a body source in a HEAD answer", "HEAD",
       [](http::ResponseWriter& r) -> Task<> {
         r.header().set("Content-Length", "3");
         PatternSource source;
         co_await r.writeFrom(source, 0, 3);
         // A HEAD answer sends no body, so the source must not even be read.
         EXPECT_EQ(source.reads, 0);
       },
       200, "", true, "", ""},
      {"a body source beyond the declared length", "GET",
       [&writeError](http::ResponseWriter& r) -> Task<> {
         r.header().set("Content-Length", "2");
         PatternSource source;
         // Refused as a whole, as with plain bytes: nothing of the first call reaches the client,
         // and the second call sends exactly the declared two bytes.
         auto written = co_await r.writeFrom(source, 0, 3);
         if (!written) writeError = written.error().message();
         co_await r.writeFrom(source, 0, 2);
       },
       200, patternText(0, 2), false, "", "http2: handler wrote more than the declared Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string is shared by all cases, so a message left from an earlier one would fail a case
    // that expects none.
    writeError.clear();
    ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request&) -> Task<> {
      co_await c.handler(response);
    }));
    ClientStream stream;
    bool ok = server.run([&]() -> Task<> {
      auto client = H2Client::make(server.executor());
      co_await client->connect(server.port());
      client->submit(c.method, "/");
      co_await client->until([&] { return client->streams[1].closed; });
      stream = client->streams[1];
      client->close();
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(stream.status, c.status);
    EXPECT_EQ(stream.body, c.body);
    EXPECT_EQ(stream.headersEndedStream, c.headersEndStream);
    EXPECT_EQ(headerList(stream.trailers), c.trailers);
    // Refused writes included, each case ends its stream cleanly and without a reset.
    EXPECT_FALSE(stream.resetCode);
    EXPECT_EQ(writeError, c.writeError);
  }
}

TEST(Http2Exchange, AnAbortResetsItsStreamAndTheOthersGoOn) {
  bool firstAborted = false;
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request& request) -> Task<> {
    if (request.path == "/aborts") {
      co_await response.write(asBytes("partial"));
      // Without the flush the bytes could still be waiting in a buffer when the abort comes. The
      // short sleep after it gives the client time to receive them, as it is expected to hold
      // "partial".
      co_await response.flush();
      co_await sleepFor(request.cancellation()->executor(), 20ms);
      response.abort();
      firstAborted = true;
      // After an abort, writing must report an error instead of succeeding without effect.
      auto after = co_await response.write(asBytes("more"));
      EXPECT_FALSE(after);
      co_return;
    }
    // Answers only once the other stream has been reset, on the same connection.
    while (!firstAborted) co_await sleepFor(request.cancellation()->executor(), 1ms);
    // The extra wait lets the reset go out first, so "fine" is sent on a connection that has
    // already seen it. The later request "/after" takes this path too and finds the flag already
    // set.
    co_await sleepFor(request.cancellation()->executor(), 20ms);
    co_await response.write(asBytes("fine"));
  }));
  StderrCapture log;
  std::map<std::int32_t, ClientStream> streams;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    client->submit("GET", "/aborts");
    client->submit("GET", "/goes-on");
    co_await client->until([&] { return client->streams[1].closed && client->streams[3].closed; });
    client->submit("GET", "/after");
    co_await client->until([&] { return client->streams[5].closed; });
    streams = client->streams;
    client->close();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(streams[1].resetCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(streams[1].body, "partial");
  EXPECT_EQ(streams[3].status, 200);
  EXPECT_EQ(streams[3].body, "fine");
  EXPECT_EQ(streams[5].body, "fine");
  // A deliberate abort is not logged, unlike an exception that escapes a handler, as a test
  // further down shows.
  EXPECT_EQ(log.text(), "");
}

TEST(Http2Exchange, ABodySourceThatFailsResetsItsStreamAndTheOthersGoOn) {
  std::optional<Error> failure;
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request& request) -> Task<> {
    if (request.path == "/breaks") {
      response.header().set("Content-Length", "300000");
      PatternSource source;
      // Reads fail from byte 100000 on, a third of the way into the declared 300000, when headers
      // and part of the body may already be sent. A reset is then the only way to tell the client
      // that the body is incomplete.
      source.failFrom = 100000;
      auto written = co_await response.writeFrom(source, 0, 300000);
      if (!written) failure = written.error();
      co_return;
    }
    PatternSource source;
    co_await response.writeFrom(source, 0, 70000);
  }));
  StderrCapture log;
  std::map<std::int32_t, ClientStream> streams;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    client->submit("GET", "/breaks");
    client->submit("GET", "/goes-on");
    co_await client->until([&] { return client->streams[1].closed && client->streams[3].closed; });
    streams = client->streams;
    client->close();
  });
  ASSERT_TRUE(ok);
  ASSERT_TRUE(failure);
  // The handler gets the source's own error back from writeFrom, not a general one.
  EXPECT_EQ(failure->message(), "the source broke off");
  EXPECT_EQ(streams[1].resetCode, NGHTTP2_INTERNAL_ERROR);
  // How much arrived depends on timing, so only the bound is fixed; what did arrive must be an
  // exact beginning of the pattern. The bodies are compared inside EXPECT_TRUE, which keeps a
  // mismatch from printing them in full.
  EXPECT_LT(streams[1].body.size(), 100000u);
  EXPECT_TRUE(streams[1].body == patternText(0, streams[1].body.size()));
  EXPECT_FALSE(streams[3].resetCode);
  EXPECT_TRUE(streams[3].body == patternText(0, 70000));
  EXPECT_EQ(log.text(), "");
}

// Answers from `start` as far as it can, as the folder does, and leaves the rest to a task; `serve` is never
// the way in.
class StartingHandler final : public http::Handler {
 public:
  Task<> serve(http::ResponseWriter&, http::Request&) override {
    ADD_FAILURE() << "served through serve() rather than start()";
    co_return;
  }

  // An empty result means that the answer is complete; a task means that the caller must run it to
  // finish the answer. A fault can come out of this call itself or later out of the task, and the
  // paths cover both.
  std::optional<Task<>> start(http::ResponseWriter& response, http::Request& request) override {
    if (request.path == "/throws-at-once") throw std::runtime_error("broken at once");
    if (request.path == "/throws-later") return throwLater();
    response.header().set("Content-Length", "5000");
    PatternSource source;
    if (request.path == "/at-once") {
      response.writeHeader(200);
      // The 5000 bytes must be taken at once. `source` is a local of this call, so an answer that
      // went on after the return could not use it.
      EXPECT_TRUE(response.writeFromNow(source, 0, 5000));
      return std::nullopt;
    }
    response.writeHeader(202);
    return finishLater(response);
  }

 private:
  // Makes its own source, since the one in start() is gone by the time the task runs. The response
  // is only referenced and has to outlive the task; status and length are already set.
  static Task<> finishLater(http::ResponseWriter& response) {
    PatternSource source;
    co_await response.writeFrom(source, 0, 5000);
  }
  static Task<> throwLater() {
    // Posting suspends the task once, so the exception comes up in a later turn of the executor
    // and not while the task is first being started.
    co_await asio::post(co_await asio::this_coro::executor, useTask);
    throw std::runtime_error("broken later");
  }
};

TEST(Http2Exchange, AnswersFromStartAndAHandlerFaultResetsOnlyItsStream) {
  ServerFixture server(std::make_shared<StartingHandler>());
  StderrCapture log;
  std::map<std::int32_t, ClientStream> streams;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    // The order fixes the stream numbers: 1 answers at once, 3 throws at once, 5 finishes later
    // and 7 throws later.
    for (auto path : {"/at-once", "/throws-at-once", "/later", "/throws-later"}) client->submit("GET", path);
    co_await client->until([&] {
      return client->streams[1].closed && client->streams[3].closed && client->streams[5].closed &&
             client->streams[7].closed;
    });
    // Stream 9 opens after both faults, so its full answer shows that the connection survived
    // them.
    client->submit("GET", "/at-once");
    co_await client->until([&] { return client->streams[9].closed; });
    streams = client->streams;
    client->close();
  });
  ASSERT_TRUE(ok);
  for (std::int32_t id : {1, 9}) {
    EXPECT_EQ(streams[id].status, 200) << id;
    EXPECT_TRUE(streams[id].body == patternText(0, 5000)) << id;
    EXPECT_FALSE(streams[id].resetCode) << id;
  }
  EXPECT_EQ(streams[5].status, 202);
  EXPECT_TRUE(streams[5].body == patternText(0, 5000));
  EXPECT_EQ(streams[3].resetCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(streams[7].resetCode, NGHTTP2_INTERNAL_ERROR);
  // The client's port and the order of the two faults can vary, so the log is searched for its
  // fixed parts instead of being compared as a whole.
  EXPECT_NE(log.text().find("http2: panic serving 127.0.0.1:"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(": broken at once\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(": broken later\n"), std::string::npos) << log.text();
}

TEST(Http2Exchange, APeerResetCancelsTheHandler) {
  bool started = false;
  bool cancelled = false;
  std::optional<Error> readError;
  std::optional<Error> writeError;
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request& request) -> Task<> {
    started = true;
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
      auto n = co_await request.readBody(chunk);
      // The reset reaches a handler that is reading as an error and not as the zero of a normal
      // end; otherwise a cut-off upload would look complete.
      if (!n) {
        readError = n.error();
        break;
      }
      if (*n == 0) break;
    }
    // Returns once the request is cancelled. The write after it is therefore certain to come too
    // late and must fail with `closed`, as the read did.
    co_await request.cancellation()->done();
    cancelled = request.cancellation()->cancelled();
    auto written = co_await response.write(asBytes("too late"));
    if (!written) writeError = written.error();
  }));
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    Upload upload{8 << 20};
    auto id = client->submit("POST", "/upload", {}, &upload);
    // 8 << 20 is 8388608 bytes, so with little more than 100000 provided the upload is still under
    // way when the reset is sent.
    co_await client->until([&] { return started && upload.provided > 100000; });
    client->reset(id, NGHTTP2_CANCEL);
    // The connection stays open until the handler has recorded its last error; closing earlier
    // could cancel the handler by itself and hide whether the reset did.
    co_await client->until([&] { return writeError.has_value(); });
    client->close();
  });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE(readError);
  EXPECT_TRUE(readError->is(ErrorKind::closed));
  ASSERT_TRUE(writeError);
  EXPECT_TRUE(writeError->is(ErrorKind::closed));
}

TEST(Http2Exchange, ServeReturnsOnlyAfterItsHandlersEnded) {
  int handlersRunning = 0;
  // -1 stands for "not yet observed", so a serve() that is never seen to return can't pass for one
  // that left no handlers behind.
  int runningWhenServeReturned = -1;
  ServerFixture* fixture = nullptr;
  ServerFixture server(makeHandler([&](http::ResponseWriter&, http::Request& request) -> Task<> {
    ++handlersRunning;
    co_await request.cancellation()->done();
    // Cleaning up after the cancellation takes a while; serve() must wait for it.
    co_await sleepFor(request.cancellation()->executor(), 30ms);
    --handlersRunning;
  }));
  fixture = &server;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    for (int i = 0; i < 5; ++i) client->submit("GET", "/wait");
    co_await client->until([&] { return handlersRunning == 5; });
    // Closing the connection with all five requests open is what cancels their handlers.
    client->close();
    co_await client->until([&] {
      // Takes the count only the first time serve() is seen to have returned. Later samples would
      // let handlers that were still in their 30 ms of cleanup finish and hide an early return.
      if (fixture->served() == 1 && runningWhenServeReturned < 0) runningWhenServeReturned = handlersRunning;
      return fixture->served() == 1;
    });
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(runningWhenServeReturned, 0);
}

TEST(Http2Exchange, HandlersRunConcurrently) {
  constexpr int kStreams = 200;
  int running = 0;
  int peak = 0;
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request& request) -> Task<> {
    // The increment comes first, so the peak includes this handler. Nobody leaves the loop below
    // until the peak is 200, which takes all the handlers being inside at the same time.
    peak = std::max(peak, ++running);
    // Nobody answers before every request has reached its handler.
    while (peak < kStreams && !request.cancellation()->cancelled()) {
      co_await sleepFor(request.cancellation()->executor(), 1ms);
    }
    --running;
    // Each request has its own path, so an answer sent on the wrong stream is noticed by the
    // client's comparison.
    co_await response.write(asBytes(request.path));
  }));
  int answered = 0;
  bool ok = server.run([&]() -> Task<> {
    auto client = H2Client::make(server.executor());
    co_await client->connect(server.port());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kStreams; ++i) ids.push_back(client->submit("GET", "/" + std::to_string(i)));
    co_await client->until([&] {
      // The condition runs many times, so the count starts afresh at each run; otherwise finished
      // streams would be counted again and the total could pass 200.
      answered = 0;
      for (int i = 0; i < kStreams; ++i) {
        const auto& stream = client->streams[ids[i]];
        if (stream.closed && stream.status == 200 && stream.body == "/" + std::to_string(i)) ++answered;
      }
      return answered == kStreams;
    });
    client->close();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(peak, kStreams);
  EXPECT_EQ(answered, kStreams);
}

}  // namespace
}  // namespace quill::test
