/*
 * Checks StreamConn, which offers a byte stream over a connection that carries records. Most tests
 * build a loopback pair with the program's end wrapped in StreamConn and the gateway's end left as
 * plain Records, so one side is judged by bytes and the other by record boundaries. A write
 * reports a byte count and an error together, and several tests pin down what the count means once
 * the error is set. Timers put concurrent tasks into the order a test needs, so their delays are
 * part of the setup.
 */
#include "qwin/errors.hpp"
#include "qwin/stream_conn.hpp"
#include "support/qwin_loopback.hpp"

#include <gtest/gtest.h>

namespace quill::qwin {
namespace {

using namespace quill::testing;

struct StreamLink {
  std::unique_ptr<StreamConn> stream;
  std::unique_ptr<Records> gateway;
};

Task<StreamLink> streamLink(std::chrono::steady_clock::duration readTimeout = 5s) {
  auto link = co_await qwinLink();
  co_return StreamLink{std::make_unique<StreamConn>(std::move(link.program), readTimeout), std::move(link.gateway)};
}

// The sizes of the records the gateway receives until `quiet` passes without one.
Task<std::vector<std::size_t>> recordSizes(Records& gateway, std::chrono::steady_clock::duration quiet = 50ms) {
  std::vector<std::size_t> sizes;
  for (;;) {
    // A failed read of whatever kind ends the list, so a closed connection ends it just as a quiet
    // spell does.
    auto record = co_await gateway.read(quiet);
    if (!record) co_return sizes;
    sizes.push_back(record->size());
  }
}

TEST(StreamConn, WritesAreCutIntoRecords) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> records;
  };
  // 65520 is one byte over a full record, so a second record carries that byte. 150000 leaves
  // 150000 - 2 * 65519 = 18962 for the third. A write of nothing sends no record rather than an
  // empty one.
  const Case cases[] = {
      {65519, {65519}},
      {65520, {65519, 1}},
      {150000, {65519, 65519, 18962}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The captures live in the lambda object, not in the coroutine frame. The object is a
    // temporary that lasts until this whole statement ends, so they stay valid while runQwinTask
    // runs the task.
    runQwinTask([&]() -> Task<> {
      auto link = co_await streamLink();
      auto transfer = co_await link.stream->write(Bytes(c.length, 'w'));
      EXPECT_EQ(transfer.bytes, c.length);
      EXPECT_FALSE(transfer.error);
      EXPECT_EQ(co_await recordSizes(*link.gateway), c.records);
    }());
  }
}

TEST(StreamConn, ReadsNeverMixRecordsAndSkipEmptyOnes) {
  runQwinTask([]() -> Task<> {
    auto link = co_await streamLink();
    for (std::string_view record : {"", "0123456789", "", "", "abc"}) {
      EXPECT_TRUE(co_await link.gateway->write(asBytes(record)));
    }
    EXPECT_TRUE(co_await link.gateway->flush());
    std::string got;
    std::vector<std::size_t> counts;
    // With 4 bytes of room the ten-byte record comes out as 4, 4 and 2. The third read stops at 2
    // although "abc" has been sent too, and the empty records don't show up as counts of 0.
    std::array<std::uint8_t, 4> into;
    for (int i = 0; i < 4; ++i) {
      auto count = co_await link.stream->read(into);
      EXPECT_TRUE(count);
      // The ASSERT macros leave with a plain return, which a coroutine may not contain, so a check
      // that must stop the test pairs an EXPECT with co_return.
      if (!count) co_return;
      counts.push_back(*count);
      got.append(asText(ByteView(into).first(*count)));
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 3}));
    EXPECT_EQ(got, "0123456789abc");
  }());
}

TEST(StreamConn, AnEmptyReadWaitsForTheNextNonEmptyRecordAndKeepsIt) {
  runQwinTask([]() -> Task<> {
    auto link = co_await streamLink();
    auto sender = [&]() -> Task<> {
      // The delay lets the empty read start waiting before there is a record. The empty record
      // sent first must not end that wait.
      asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
      co_await timer.async_wait(useTask);
      EXPECT_TRUE(co_await link.gateway->write({}));
      EXPECT_TRUE(co_await link.gateway->write(asBytes("xyz")));
      EXPECT_TRUE(co_await link.gateway->flush());
    };
    auto count = co_await (link.stream->read({}) && sender());
    EXPECT_TRUE(count);
    if (count) {
      EXPECT_EQ(*count, 0u);
    }
    std::array<std::uint8_t, 8> into;
    auto next = co_await link.stream->read(into);
    EXPECT_TRUE(next);
    if (next) {
      EXPECT_EQ(asText(ByteView(into).first(*next)), "xyz");
    }
  }());
}

TEST(StreamConn, BufferedBytesOutliveTheCloseAndASecondCloseDoesNothing) {
  runQwinTask([]() -> Task<> {
    auto link = co_await streamLink();
    EXPECT_TRUE(co_await link.gateway->write(asBytes("abc")));
    EXPECT_TRUE(co_await link.gateway->flush());
    std::array<std::uint8_t, 1> one;
    // Taking one byte of "abc" leaves "bc" buffered inside the stream, where the close must not
    // drop it.
    EXPECT_EQ((co_await link.stream->read(one)).value(), 1u);
    link.stream->close();
    link.stream->close();
    std::array<std::uint8_t, 8> into;
    auto rest = co_await link.stream->read(into);
    EXPECT_TRUE(rest);
    if (rest) {
      EXPECT_EQ(asText(ByteView(into).first(*rest)), "bc");
    }
    auto after = co_await link.stream->read(into);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().kind(), ErrorKind::closed);
    }
    // A write after the close fails at the latest at its flush, with the whole length counted.
    auto transfer = co_await link.stream->write(asBytes("late"));
    EXPECT_TRUE(transfer.error);
    EXPECT_EQ(transfer.bytes, 4u);
  }());
}

TEST(StreamConn, AReadTimeOutClosesTheStream) {
  runQwinTask([]() -> Task<> {
    auto link = co_await streamLink(30ms);
    EXPECT_TRUE(link.stream->setDeadline(std::chrono::steady_clock::now() - 1h));
    std::array<std::uint8_t, 8> into;
    auto count = co_await link.stream->read(into);
    EXPECT_FALSE(count);
    if (!count) {
      EXPECT_EQ(count.error().kind(), ErrorKind::timeout);
    }
    auto atGateway = co_await link.gateway->read(1s);  // the program's end is closed
    EXPECT_FALSE(atGateway);
  }());
}

TEST(StreamConn, AFailedLaterRecordCountsOnlyTheWholePiecesBefore) {
  runQwinTask([]() -> Task<> {
    // The gateway reads nothing: the socket takes the first records, then a record's write deadline passes.
    auto link = co_await qwinLink(Limits{.write = 50ms});
    StreamConn stream(std::move(link.program));
    // The extra 5 bytes keep the length from being a multiple of the record size, so the remainder
    // check below tells a count of whole records from the full length.
    const std::size_t length = 200 * kMaxPlaintext + 5;
    auto transfer = co_await stream.write(Bytes(length, 'x'));
    EXPECT_TRUE(transfer.error);
    if (transfer.error) {
      EXPECT_EQ(transfer.error->kind(), ErrorKind::timeout);
    }
    EXPECT_GT(transfer.bytes, 0u);
    EXPECT_LT(transfer.bytes, length);
    EXPECT_EQ(transfer.bytes % kMaxPlaintext, 0u);
    auto after = co_await stream.write(asBytes("more"));  // the stream closed itself
    EXPECT_TRUE(after.error);
    // Nothing is counted here, whereas the write after an explicit close above counts all its 4
    // bytes.
    EXPECT_EQ(after.bytes, 0u);
  }());
}

TEST(StreamConn, AFailedFlushCountsTheWholeWrite) {
  runQwinTask([]() -> Task<> {
    auto link = co_await streamLink();
    link.gateway->close();
    auto first = co_await link.stream->write(asBytes("draws the reset"));
    EXPECT_FALSE(first.error);  // the socket took it; the gateway answers with a reset
    // The pause gives the reset time to come back, so that it is the second write that fails.
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(useTask);
    auto transfer = co_await link.stream->write(Bytes(10, 'x'));
    EXPECT_TRUE(transfer.error);
    // The 10 bytes were already taken into a record when the flush failed, so they count in full.
    EXPECT_EQ(transfer.bytes, 10u);
  }());
}

TEST(StreamConn, WritesTakeTurnsAndCloseNeverWaitsForThem) {
  runQwinTask([]() -> Task<> {
    auto link = co_await streamLink();
    auto& stream = *link.stream;
    // Three writers at once: each one's records arrive together, in the order the writers asked.
    auto writer = [&](char fill) -> Task<Transfer> { co_return co_await stream.write(Bytes(100000, fill)); };
    // 100000 bytes make two records, of 65519 and 34481 bytes, so writers that didn't take turns
    // could mix theirs as "abcabc".
    auto [a, b, c] = co_await (writer('a') && writer('b') && writer('c'));
    EXPECT_FALSE(a.error || b.error || c.error);
    std::string order;
    for (int i = 0; i < 6; ++i) {
      auto record = co_await link.gateway->read(1s);
      EXPECT_TRUE(record);
      if (!record) co_return;
      EXPECT_EQ(record->size(), i % 2 == 0 ? 65519u : 100000u - 65519u);
      order.push_back(static_cast<char>(record->front()));
    }
    EXPECT_EQ(order, "aabbcc");

    // The gateway stops reading: a writer blocks inside the write lock, a second one waits for the lock,
    // and a close from a third task ends both.
    // The first write is far larger than any system's socket buffers, so it holds the lock until the close
    // however soon or late those buffers fill.
    bool asked = false;
    auto pause = [](std::chrono::milliseconds span) -> Task<> {
      asio::steady_timer timer(co_await asio::this_coro::executor, span);
      co_await timer.async_wait(useTask);
    };
    const Bytes huge(64 * 1024 * 1024, 'x');
    auto blocked = [&]() -> Task<Transfer> { co_return co_await stream.write(huge); };
    // The 30 ms let the first writer take the lock. The flag goes up just before the write, and
    // the closer waits 50 ms more after seeing it, so this writer is queued by the time of the
    // close.
    auto waiting = [&]() -> Task<Transfer> {
      co_await pause(30ms);
      asked = true;
      co_return co_await stream.write(asBytes("waits for the lock"));
    };
    auto closer = [&]() -> Task<bool> {
      while (!asked) co_await pause(10ms);
      co_await pause(50ms);
      // This is a plain call without co_await, so it can't queue behind the writers; it has to
      // make them fail instead.
      stream.close();
      // Void results are dropped when tasks are joined with &&, so the third binding needs a
      // value.
      co_return true;
    };
    auto [first, second, closed] = co_await (blocked() && waiting() && closer());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(first.error);
    EXPECT_TRUE(second.error);
  }());
}

TEST(StreamConn, ReadNowGivesWhatRecordsReceivedAlreadyHoldAndKeepsAFailureForTheNextRead) {
  runQwinTask([]() -> Task<> {
    // The raw link leaves the gateway's socket to the test, which can then put several frames, a
    // forged one among them, into a single write.
    auto link = co_await qwinRawLink();
    StreamConn stream(std::move(link.program));
    // Sent together: three records (one of them empty), then one that does not open.
    Bytes wire;
    for (std::string_view record : {"abc", "", "defgh"}) {
      const Bytes frame = qwinSealedFrame(link.gateway.response.send, asBytes(record));
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    const Bytes forged = qwinFrame(Bytes(20, 0x5a));
    wire.insert(wire.end(), forged.begin(), forged.end());
    auto [error, written] = co_await asio::async_write(link.gateway.socket, asio::buffer(wire), useTask);
    EXPECT_FALSE(error);

    std::array<std::uint8_t, 64> into;
    auto first = co_await stream.read(into);
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ(asText(ByteView(into).first(*first)), "abc");
    // The empty record is passed over and two bytes of "defgh" are taken, leaving "fgh" for the
    // next call.
    EXPECT_EQ(stream.readNow(std::span(into).first(2)), 2u);
    EXPECT_EQ(asText(ByteView(into).first(2)), "de");
    EXPECT_EQ(stream.readNow(into), 3u);
    EXPECT_EQ(asText(ByteView(into).first(3)), "fgh");
    // The forged record: nothing now, and its failure at the next read.
    EXPECT_EQ(stream.readNow(into), 0u);
    auto failed = co_await stream.read(into);
    EXPECT_FALSE(failed);
    if (!failed) co_return;
    // The decryption error itself must come back, not a general one about a closed stream.
    EXPECT_EQ(failed.error().message(), kRecordDidNotDecrypt);
  }());
}

TEST(StreamConn, ReadNowWaitsForNothing) {
  runQwinTask([]() -> Task<> {
    auto link = co_await streamLink();
    std::array<std::uint8_t, 64> into;
    // Nothing has been sent yet, so a readNow that waited for a record would block here.
    EXPECT_EQ(link.stream->readNow(into), 0u);
    // A record still on its way is the next read's, whole.
    EXPECT_TRUE(co_await link.gateway->write(asBytes("later")));
    EXPECT_TRUE(co_await link.gateway->flush());
    auto count = co_await link.stream->read(into);
    EXPECT_TRUE(count);
    if (count) {
      EXPECT_EQ(asText(ByteView(into).first(*count)), "later");
    }
  }());
}

TEST(StreamConn, AddressesAreTheTunnelConnections) {
  runQwinTask([]() -> Task<> {
    auto link = co_await streamLink();
    EXPECT_EQ(link.stream->localAddress(), link.gateway->remoteAddress());
    EXPECT_EQ(link.stream->remoteAddress(), link.gateway->localAddress());
  }());
}

}  // namespace
}  // namespace quill::qwin
