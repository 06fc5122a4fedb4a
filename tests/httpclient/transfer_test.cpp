/*
 * Drives curl transfers through one shared CurlMulti on an asio loop and checks concurrency,
 * back-pressure in both directions, cancellation, teardown and the response header limit. A
 * transfer is created on the multi, configured and then started; after that its head and body are
 * read, or its request body written, by coroutines. The test servers run on the same
 * single-threaded loop, so nothing moves on either side unless a test runs it. Bodies follow a
 * position-dependent pattern, which exposes lost, repeated or reordered bytes. Variables that
 * server scripts capture by reference are declared before the server.
 */
#include "httpclient/transfer.hpp"

#include "support/proxy_http_server.hpp"
#include "support/proxy_run.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quill::httpclient {
namespace {

using namespace std::chrono_literals;
using test::ProxyHttpServer;
using test::ServerExchange;

// The timer lives in the coroutine's own frame and runs on its executor, so waiting does not block
// the loop that the server shares.
Task<> sleepFor(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(useTask);
}

// Reads the whole body, checking it against the pattern; the count read, or -1 on a mismatch or error.
Task<std::int64_t> readPattern(Transfer& transfer) {
  std::vector<std::uint8_t> piece(40000);
  // Position in the whole body, not in the piece: the pattern has to continue unbroken from one
  // read to the next.
  std::uint64_t offset = 0;
  for (;;) {
    auto count = co_await transfer.readBody(piece);
    if (!count) co_return -1;
    if (*count == 0) co_return static_cast<std::int64_t>(offset);
    if (!test::matchesPattern(offset, ByteView(piece).first(*count))) co_return -1;
    offset += *count;
  }
}

// Starts `transfer`, waits `delay` before reading, and sets `outcome` to 1 when the body is the pattern.
Task<> fetchPattern(std::shared_ptr<Transfer> transfer, std::uint64_t length, std::chrono::milliseconds delay,
                    std::int64_t& outcome) {
  // If the start fails, `outcome` keeps its old value, which the caller can tell from both
  // results. The shared pointer taken by value keeps the transfer alive while the coroutine runs
  // detached.
  if (!transfer->start()) co_return;
  co_await sleepFor(delay);
  outcome = co_await readPattern(*transfer) == static_cast<std::int64_t>(length) ? 1 : -1;
}

class TransferTest : public ::testing::Test {
 protected:
  std::shared_ptr<Transfer> transferTo(const std::string& url, Buffering buffering = {}) {
    auto transfer = Transfer::create(multi, buffering);
    // curl copies the string, so `url` need not outlive this call.
    curl_easy_setopt(transfer->easy(), CURLOPT_URL, url.c_str());
    return transfer;
  }

  // Declared before `multi`, which is built from its executor and is destroyed before it.
  asio::io_context io;
  std::shared_ptr<CurlMulti> multi = CurlMulti::create(io.get_executor());
};

// Answers "/<length>" with that many pattern bytes, in pieces of a size that varies with the length.
test::ServerScript patternServer() {
  return [](ServerExchange& exchange) -> Task<> {
    // Drops the leading slash: "/7919" asks for 7919 bytes, sent in pieces of 1000 + 7919 = 8919.
    const std::uint64_t length = std::stoull(exchange.request().target.substr(1));
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    co_await exchange.sendPattern(length, 1000 + length % 50000);
  };
}

TEST_F(TransferTest, ManyConcurrentTransfersOnOneMultiAllComplete) {
  ProxyHttpServer server(io.get_executor(), patternServer());
  constexpr int kTransfers = 150;
  // -2 marks a transfer that has not reported; each coroutine replaces it with 1 or -1. The vector
  // gets its full size here because the coroutines keep references to its elements, which growth
  // would invalidate.
  std::vector<std::int64_t> lengths(kTransfers, -2);
  for (int i = 0; i < kTransfers; ++i) {
    // Spreads the sizes from an empty body at i = 0 up to just under 700,000: i = 88 gives 696,872
    // and i = 89 wraps round to 4,791.
    const std::uint64_t length = (i * 7919u) % 700000;
    auto transfer = transferTo(server.url() + "/" + std::to_string(length), Buffering{16 * 1024, 16 * 1024});
    // Every third transfer starts reading up to 19 ms late, so some bodies arrive before anyone
    // asks for them.
    asio::co_spawn(io, fetchPattern(transfer, length, std::chrono::milliseconds(i % 3 == 0 ? i % 20 : 0), lengths[i]),
                   asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The deadline turns a stuck transfer into a failed count below.
  while (std::count(lengths.begin(), lengths.end(), -2) > 0 && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(1s);
  }
  EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 1), kTransfers);
  EXPECT_EQ(multi->watchedSockets(), 0u);  // idle pooled connections are not watched
  EXPECT_LE(server.connections(), kTransfers);

  // A second round one at a time goes over the pooled connections.
  const int before = server.connections();
  for (int i = 0; i < 20; ++i) {
    auto transfer = transferTo(server.url() + "/" + std::to_string(i * 1000));
    EXPECT_EQ(test::runTask(io, [&]() -> Task<std::int64_t> {
                if (!transfer->start()) co_return -1;
                co_return co_await readPattern(*transfer);
              }()),
              i * 1000);
  }
  // No new connection for twenty transfers in a row: each went over one left open by the first
  // round.
  EXPECT_EQ(server.connections(), before);
}

TEST_F(TransferTest, ASlowReaderHoldsTheServerBackAndStillGetsEverything) {
  constexpr std::uint64_t kLength = 32ull * 1024 * 1024;
  std::uint64_t sent = 0;
  ProxyHttpServer server(io.get_executor(), [&](ServerExchange& exchange) -> Task<> {
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n");
    const std::string pattern = test::patternText(64 * 26 * 26);  // whole turns of the pattern
    // `sent` grows only once a send has completed, so it measures how far the server got and stops
    // growing when the client no longer reads.
    while (sent < kLength) {
      if (!co_await exchange.send(pattern)) co_return;
      sent += pattern.size();
    }
  });
  auto transfer = transferTo(server.url() + "/");
  ASSERT_TRUE(transfer->start());
  // Negative results name the failure: -1 for a bad head or body, -2 when the server got more than
  // 16 MiB ahead during the pause. Otherwise it is the byte count.
  auto result = test::runTask(io, [&]() -> Task<std::int64_t> {
    auto head = co_await transfer->readHead();
    if (!head || head->status != 200) co_return -1;
    co_await sleepFor(300ms);
    // Paused curl stops reading: only the socket buffers and the bounded buffer are ahead of the reader.
    if (sent > 16u * 1024 * 1024) co_return -2;
    co_return co_await readPattern(*transfer);
  }());
  EXPECT_EQ(result, static_cast<std::int64_t>(kLength));
}

TEST_F(TransferTest, AnUploadGoesNoFasterThanTheServerReads) {
  constexpr std::uint64_t kLength = 32ull * 1024 * 1024;
  bool serverReading = false;
  ProxyHttpServer server(io.get_executor(), [&](ServerExchange& exchange) -> Task<> {
    // For this long the server leaves the body unread, so whatever the client manages to write
    // sits in buffers.
    co_await sleepFor(300ms);
    serverReading = true;
    if (!co_await exchange.readBody(0)) co_return;
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(exchange.request().bodyLength) +
                           "\r\n\r\n" + std::to_string(exchange.request().bodyLength));
  });
  auto transfer = transferTo(server.url() + "/upload");
  transfer->streamRequestBody(kLength);
  // A header name without a value makes curl leave that header out. Otherwise it could ask for a
  // 100 Continue and hold the body back, and the test would measure that wait.
  transfer->setHeaderLines({"Expect:"});
  ASSERT_TRUE(transfer->start());
  std::uint64_t writtenBeforeServerRead = 0;
  auto answer = test::runTask(io, [&]() -> Task<std::string> {
    // 32 KiB divides the length evenly: 1024 writes make exactly the 32 MiB announced to
    // streamRequestBody.
    std::vector<std::uint8_t> piece(32 * 1024, 'u');
    std::uint64_t written = 0;
    while (written < kLength) {
      if (!co_await transfer->writeBody(piece)) co_return "write failed";
      written += piece.size();
      // Keeps the last total reached before the server began to read. Without back-pressure it
      // would approach the full length; the test allows less than half.
      if (!serverReading) writtenBeforeServerRead = written;
    }
    // Has to come before waiting for the head, since the server answers only after it has read the
    // body.
    transfer->endBody();
    auto head = co_await transfer->readHead();
    if (!head) co_return head.error().message();
    std::vector<std::uint8_t> body(100);
    auto count = co_await transfer->readBody(body);
    co_return std::string(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(count ? *count : 0));
  }());
  EXPECT_EQ(answer, std::to_string(kLength));
  EXPECT_LT(writtenBeforeServerRead, 16u * 1024 * 1024);
}

TEST_F(TransferTest, CancellingMidTransferClosesItsConnectionAndTheMultiGoesOn) {
  bool serverNoticed = false;
  ProxyHttpServer server(io.get_executor(), [&](ServerExchange& exchange) -> Task<> {
    if (exchange.request().target == "/endless") {
      co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
      // A false result means the sending broke off, which is how the server learns that the client
      // closed the connection.
      serverNoticed = !co_await exchange.sendPattern(1'000'000'000);
      co_return;
    }
    co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  test::runTask(io, [&]() -> Task<> {
    auto transfer = transferTo(server.url() + "/endless");
    EXPECT_TRUE(transfer->start());
    std::vector<std::uint8_t> piece(1000);
    // These reads take at most 50,000 of the 1,000,000,000 bytes, so the cancel below certainly
    // falls in the middle of the body.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await transfer->readBody(piece));
    transfer->cancel(Error("enough"));
    auto after = co_await transfer->readBody(piece);
    // What was buffered may still come; then the reason.
    while (after && *after > 0) after = co_await transfer->readBody(piece);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().message(), "enough");
    }
  }());
  // The server sees the closed connection only while the loop runs. Five seconds without any event
  // end the wait.
  while (!serverNoticed && io.run_one_for(5s) > 0) {
  }
  EXPECT_TRUE(serverNoticed);
  // Uses the same multi, to show that the cancelled transfer did not disturb it.
  auto second = transferTo(server.url() + "/small");
  ASSERT_TRUE(second->start());
  auto head = test::runTask(io, second->readHead());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST_F(TransferTest, TransfersDroppedWhileWaitingLeaveNothingBehind) {
  ProxyHttpServer server(io.get_executor(), [](ServerExchange&) -> Task<> { co_await sleepFor(10min); });
  for (int round = 0; round < 3; ++round) {
    std::vector<std::shared_ptr<Transfer>> waiting;
    for (int i = 0; i < 20; ++i) {
      waiting.push_back(transferTo(server.url() + "/" + std::to_string(i)));
      ASSERT_TRUE(waiting.back()->start());
    }
    // Let them connect and send, so their sockets have waits outstanding; then drop them all.
    test::runTask(io, sleepFor(50ms));
    EXPECT_GT(multi->watchedSockets(), 0u);
    // Drops the last references while every request is still unanswered.
    waiting.clear();
    // Gives the loop a turn to run whatever the teardown queued before the sockets are counted.
    test::runTask(io, sleepFor(10ms));
    EXPECT_EQ(multi->watchedSockets(), 0u);
  }
  // The multi itself can go while the loop still holds its handlers.
  multi.reset();
  // Runs handlers still queued after the multi is gone; they must cope with its absence.
  test::runTask(io, sleepFor(10ms));
}

TEST_F(TransferTest, TheResponseHeaderLimitCountsFromTheEndOfTheRequest) {
  ProxyHttpServer server(io.get_executor(), [](ServerExchange& exchange) -> Task<> {
    if (exchange.request().target == "/slow-head") {
      co_await exchange.send("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
      co_await sleepFor(10min);
    }
    if (exchange.request().target == "/slow-body") {
      co_await exchange.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
      co_await sleepFor(200ms);
      co_await exchange.send("cd");
    }
  });
  auto slowHead = transferTo(server.url() + "/slow-head");
  // The 103 arrives promptly but does not satisfy the limit: the first readHead returns it and the
  // second still times out waiting for the final head.
  slowHead->limitResponseHeaderWait(100ms);
  ASSERT_TRUE(slowHead->start());
  const auto start = std::chrono::steady_clock::now();
  auto hints = test::runTask(io, slowHead->readHead());
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->status, 103);
  auto final = test::runTask(io, slowHead->readHead());
  ASSERT_FALSE(final);
  EXPECT_TRUE(final.error().is(ErrorKind::timeout));
  EXPECT_EQ(final.error().message(), "timeout awaiting response headers");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto slowBody = transferTo(server.url() + "/slow-body");
  // The server pauses for 200 ms in mid-body, twice this limit. The body still arrives whole
  // because the limit ends with the final head.
  slowBody->limitResponseHeaderWait(100ms);
  ASSERT_TRUE(slowBody->start());
  auto body = test::runTask(io, [&]() -> Task<std::string> {
    auto head = co_await slowBody->readHead();
    if (!head) co_return head.error().message();
    std::string all;
    std::vector<std::uint8_t> piece(10);
    for (;;) {
      auto count = co_await slowBody->readBody(piece);
      if (!count) co_return count.error().message();
      if (*count == 0) co_return all;
      all.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*count));
    }
  }());
  EXPECT_EQ(body, "abcd");
}

}  // namespace
}  // namespace quill::httpclient
