/*
 * Exercises the sealed record connection between a program and a gateway over loopback: what goes
 * on the wire, when it goes, and how reads and writes end on errors, deadlines, cancellation and
 * closing. Tests that inspect or forge bytes use qwinRawLink, where the gateway's end is a bare
 * socket with its cipher states; the others use qwinLink, with a record connection at both ends.
 * Each direction seals and opens by a running counter, so wire bytes must be opened in the order
 * they were sealed, from the first record on. Writes gather in a 32768-byte buffer until it
 * overflows or is flushed, which is where many of the expected sizes come from.
 */
#include "qwin/errors.hpp"
#include "qwin/record_reader.hpp"
#include "qwin/records.hpp"
#include "support/qwin_loopback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

namespace quill::qwin {
namespace {

using namespace quill::testing;
using Clock = std::chrono::steady_clock;

// Opens every record in `wire` with `receive`; an error text in place of a record that does not open.
std::vector<std::string> openAll(noise::CipherState& receive, ByteView wire) {
  // The reader's buffer is made as large as the whole wire, so everything can be handed over at
  // once.
  RecordReader reader(wire, wire.size());
  std::vector<std::string> plaintexts;
  while (auto sealed = reader.next()) {
    // Opening moves the counter in `receive`, so a test that calls this twice with the same state
    // has to pass the later bytes second.
    auto plaintext = receive.open({}, *sealed);
    plaintexts.push_back(plaintext ? std::string(asText(*plaintext)) : plaintext.error().message());
  }
  // Whole frames must account for the wire down to its last byte.
  EXPECT_TRUE(reader.buffered().empty());
  return plaintexts;
}

TEST(Records, RecordSizesOnTheWireAndTheCounterAfterAnOversizeWrite) {
  runQwinTask([]() -> Task<> {
    auto link = co_await qwinRawLink();
    auto& gateway = link.gateway;

    EXPECT_TRUE(co_await link.program->write(Bytes(kMaxPlaintext, 'a')));
    EXPECT_TRUE(co_await link.program->flush());
    Bytes wire = co_await qwinDrain(gateway.socket);
    // 65519 bytes of plaintext, a 16-byte tag and the 2-byte length make 65537. The length field
    // counts plaintext and tag, 65535, which is the most that 16 bits hold.
    EXPECT_EQ(wire.size(), 65537u);
    EXPECT_EQ(getU16(wire.data()), 0xFFFF);

    // One byte more would need a length of 65536, which the field cannot express, so the write is
    // refused rather than split.
    auto tooLarge = co_await link.program->write(Bytes(kMaxPlaintext + 1, 'b'));
    EXPECT_FALSE(tooLarge);
    if (!tooLarge) {
      EXPECT_EQ(tooLarge.error().message(), kFrameTooLarge);
    }

    // The next record seals with the counter the refused one would have used, so the gateway opens it in turn.
    EXPECT_TRUE(co_await link.program->write({}));
    EXPECT_TRUE(co_await link.program->flush());
    const Bytes empty = co_await qwinDrain(gateway.socket);
    // An empty record still has its tag: 2 + 16 bytes, with 16 in the length field.
    EXPECT_EQ(empty.size(), 18u);
    EXPECT_EQ(getU16(empty.data()), 0x0010);
    // Joined to the first record because the gateway's receiving state has opened nothing yet and
    // must start there.
    wire.insert(wire.end(), empty.begin(), empty.end());
    EXPECT_EQ(openAll(gateway.response.receive, wire), (std::vector<std::string>{std::string(kMaxPlaintext, 'a'), ""}));
  }());
}

TEST(Records, TheWriteBufferSendsOnlyWhenItOverflows) {
  struct Case {
    const char* what;
    std::vector<std::size_t> plaintexts;
    // Bytes on the wire after the writes and before any flush.
    std::size_t sentBeforeFlush;
  };
  // Each record adds 18 bytes. 277 of 100 take 277 * 118 = 32686 and fit in 32768; one more makes
  // 32804, so 32768 go and 36 stay. 32750 fills the buffer exactly, 32751 exceeds it by one. With
  // 100 and 40000 there are 118 + 40018 = 40136 bytes, of which 7368 wait for the flush.
  const Case cases[] = {
      {"277 small records fit", std::vector<std::size_t>(277, 100), 0},
      {"the 278th overflows: one full buffer goes", std::vector<std::size_t>(278, 100), 32768},
      {"a record that fills the buffer exactly", {32750}, 0},
      {"a record larger than the buffer goes at once", {32751}, 32769},
      {"a largest record behind buffered bytes goes whole", {100, 65519}, 118 + 65537},
      {"a large record behind buffered bytes tops the buffer up", {100, 40000}, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runQwinTask([&]() -> Task<> {
      auto link = co_await qwinRawLink();
      std::vector<std::string> expected;
      for (std::size_t size : c.plaintexts) {
        // Each record gets its own letter, the first 'a', repeating after 26. A record lost,
        // doubled or out of place therefore shows when the plaintexts are compared.
        expected.emplace_back(size, static_cast<char>('a' + expected.size() % 26));
        EXPECT_TRUE(co_await link.program->write(asBytes(expected.back())));
      }
      // Drained before the flush, so this holds just what the writes sent by themselves.
      Bytes wire = co_await qwinDrain(link.gateway.socket);
      EXPECT_EQ(wire.size(), c.sentBeforeFlush);
      EXPECT_TRUE(co_await link.program->flush());
      const Bytes rest = co_await qwinDrain(link.gateway.socket);
      wire.insert(wire.end(), rest.begin(), rest.end());
      // Nothing may be lost or added across the two drains: all plaintext plus a length and a tag,
      // 18 bytes, for each record.
      const std::size_t total =
          std::accumulate(c.plaintexts.begin(), c.plaintexts.end(), std::size_t{0}) + 18 * c.plaintexts.size();
      EXPECT_EQ(wire.size(), total);
      EXPECT_EQ(openAll(link.gateway.response.receive, wire), expected);
    }());
  }
}

TEST(Records, RecordsThatDoNotOpenAreRefusedWithoutMovingTheCounter) {
  struct Case {
    const char* what;
    // Builds the wire bytes from the gateway's own sending state, so a case can start from a
    // record that would have opened.
    std::function<Bytes(noise::CipherState& send)> bad;
  };
  const Case cases[] = {
      {"zero-length record", [](auto&) { return qwinFrame({}); }},
      {"shorter than a tag", [](auto&) { return qwinFrame(Bytes(15, 0)); }},
      {"a changed byte",
       [](auto& send) {
         auto sealed = send.seal({}, asBytes("hello"));
         // The sealed text is 5 bytes of ciphertext and a 16-byte tag; index 2 lies in the
         // ciphertext, and one flipped bit there is enough for the tag to fail.
         sealed[2] ^= 0x80;
         return qwinFrame(sealed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runQwinTask([&]() -> Task<> {
      auto link = co_await qwinRawLink();
      auto wire = c.bad(link.gateway.response.send);
      co_await asio::async_write(link.gateway.socket, asio::buffer(wire), useTask);
      auto bad = co_await link.program->read(1s);
      EXPECT_FALSE(bad);
      if (!bad) {
        // All three cases give the same error text, whether the record is too short to hold a tag
        // or its tag does not match.
        EXPECT_EQ(bad.error().message(), kRecordDidNotDecrypt);
      }
    }());
  }
}

TEST(Records, AFailedOpenLeavesTheCounter) {
  runQwinTask([]() -> Task<> {
    auto link = co_await qwinRawLink();
    auto& gateway = link.gateway;
    // Sealed once and sent twice, first damaged and then intact, so both copies belong to the same
    // counter value. Had the failed open moved the program's counter, the intact copy would not
    // open either.
    Bytes genuine = qwinSealedFrame(gateway.response.send, asBytes("genuine"));
    Bytes tampered = genuine;
    // The last byte belongs to the tag, so here the ciphertext is unchanged and the check value is
    // wrong.
    tampered.back() ^= 1;
    co_await asio::async_write(gateway.socket, asio::buffer(tampered), useTask);
    auto bad = co_await link.program->read(1s);
    EXPECT_FALSE(bad);
    co_await asio::async_write(gateway.socket, asio::buffer(genuine), useTask);
    // This also shows that a record that fails to open does not close the connection.
    auto good = co_await link.program->read(1s);
    EXPECT_TRUE(good);
    if (good) {
      EXPECT_EQ(asText(*good), "genuine");
    }
  }());
}

TEST(Records, ReadTimesOutAndClosesTheConnection) {
  runQwinTask([]() -> Task<> {
    auto link = co_await qwinLink();
    const auto start = Clock::now();
    // The gateway has written nothing, so the deadline is what ends this read.
    auto record = co_await link.program->read(30ms);
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(record);
    if (!record) {
      EXPECT_EQ(record.error().kind(), ErrorKind::timeout) << record.error().message();
    }
    // The lower bound shows that the read really waited; the upper one is wide so that a slow
    // machine does not fail the test.
    EXPECT_GE(waited, 30ms);
    EXPECT_LT(waited, 1s);
    EXPECT_TRUE(link.program->closed());
    // The gateway must learn of the close through its own read, as an error of kind closed and not
    // as a timeout after its full second.
    auto atGateway = co_await link.gateway->read(1s);
    EXPECT_FALSE(atGateway);
    if (!atGateway) {
      EXPECT_EQ(atGateway.error().kind(), ErrorKind::closed);
    }
  }());
}

TEST(Records, BytesAlreadyBufferedNeedNoTime) {
  runQwinTask([]() -> Task<> {
    auto link = co_await qwinLink();
    EXPECT_TRUE(co_await link.gateway->write(asBytes("one")));
    EXPECT_TRUE(co_await link.gateway->write(asBytes("two")));
    // A single flush sends both small records together, so the read that fetches the first is
    // expected to bring the second into the buffer too.
    EXPECT_TRUE(co_await link.gateway->flush());
    auto one = co_await link.program->read(1s);
    EXPECT_TRUE(one);
    auto two = co_await link.program->read(0ms);  // already in the read buffer: no deadline can strike
    EXPECT_TRUE(two);
    if (two) {
      EXPECT_EQ(asText(*two), "two");
    }
  }());
}

// Blocks the program's end in `operation` (the gateway reads nothing), then closes it from another task.
enum class Blocked { read, write, flush };

TEST(Records, CloseFromAnotherTaskEndsABlockedOperationAtOnce) {
  for (Blocked blocked : {Blocked::read, Blocked::write, Blocked::flush}) {
    SCOPED_TRACE(static_cast<int>(blocked));
    runQwinTask([&]() -> Task<> {
      auto link = co_await qwinLink();
      auto& program = *link.program;
      // Gives the three ways to block one result type. A record that is read is dropped, since
      // none is expected.
      auto operation = [&]() -> Task<Result<void>> {
        if (blocked == Blocked::read) {
          auto record = co_await program.read(10s);
          if (!record) co_return record.error();
          co_return Result<void>{};
        }
        // 65519-byte records leave inside write; 16 KiB ones wait in the buffer for the flush.
        const Bytes chunk(blocked == Blocked::write ? kMaxPlaintext : 16384, 'x');
        // Repeats until an error. With nobody reading at the gateway, the socket's buffers fill up
        // and one of these calls then waits until the close.
        for (;;) {
          if (auto written = co_await program.write(chunk); !written) co_return written;
          // A largest record is 65537 bytes on the wire, twice the write buffer, so write itself
          // has to send. A 16384-byte one takes 16402 and fits, leaving the sending to flush.
          if (blocked == Blocked::write) continue;
          if (auto flushed = co_await program.flush(); !flushed) co_return flushed;
        }
      };
      Clock::time_point closedAt;
      auto closer = [&]() -> Task<> {
        // The pause gives the operation time to get stuck before the close comes.
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        co_await timer.async_wait(useTask);
        // Taken before the close, so the time measured below covers everything from the close to
        // the end of the blocked operation.
        closedAt = Clock::now();
        program.close();
      };
      // Waits for both tasks. The closer returns nothing, so the outcome is the operation's alone.
      auto outcome = co_await (operation() && closer());
      // Far below the read's own 10 s deadline, so an operation that merely ran out of time would
      // fail here.
      EXPECT_LT(Clock::now() - closedAt, 500ms);
      EXPECT_FALSE(outcome);
      if (!outcome) {
        EXPECT_EQ(outcome.error().kind(), ErrorKind::closed) << outcome.error().message();
      }
      program.close();  // a second close does nothing
      EXPECT_TRUE(program.closed());
    }());
  }
}

TEST(Records, TheWriteDeadlineCoversTheBytesHandedOn) {
  runQwinTask([]() -> Task<> {
    // The gateway never reads on this link, so writes succeed until the socket is full, and the
    // next one then runs into these 50 ms.
    auto link = co_await qwinLink(Limits{.write = 50ms});
    const Bytes chunk(kMaxPlaintext, 'x');
    const auto start = Clock::now();
    Result<void> written;
    // No count is set, because how much the socket takes before it blocks depends on the system.
    for (;;) {
      written = co_await link.program->write(chunk);
      if (!written) break;
    }
    EXPECT_EQ(written.error().kind(), ErrorKind::timeout) << written.error().message();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(link.program->closed());
    // The failure sticks: nothing more reaches the half-written stream.
    EXPECT_FALSE(co_await link.program->flush());
  }());
}

TEST(Records, OneReaderAndOneWriterAtOnceInBothDirections) {
  runQwinTask([]() -> Task<> {
    auto link = co_await qwinLink();
    // Sizes run from 0 to 99 * 600 = 59400 bytes, so the stream has an empty record, small ones
    // that share a buffer, and some larger than the write buffer.
    constexpr int kRecords = 100;
    auto send = [](Records& records) -> Task<bool> {
      for (int i = 0; i < kRecords; ++i) {
        const Bytes record(static_cast<std::size_t>(i) * 600, static_cast<std::uint8_t>(i));
        if (!co_await records.write(record)) co_return false;
        // Flushing at every seventh record leaves the others to wait in the buffer or go by
        // overflow, which mixes both ways of sending.
        if (i % 7 == 0 && !co_await records.flush()) co_return false;
      }
      // Without this the last records could stay in the buffer and the peer's read would run out
      // its 5 s.
      co_return bool(co_await records.flush());
    };
    auto receive = [](Records& records) -> Task<bool> {
      for (int i = 0; i < kRecords; ++i) {
        auto record = co_await records.read(5s);
        // Size and content both follow from the index, so a lost, repeated or reordered record is
        // noticed at once.
        if (!record || *record != Bytes(static_cast<std::size_t>(i) * 600, static_cast<std::uint8_t>(i))) {
          co_return false;
        }
      }
      co_return true;
    };
    // All four run at the same time, which gives each end one reader and one writer, the
    // concurrency this test is about.
    auto [a, b, c, d] = co_await (send(*link.program) && receive(*link.program) && send(*link.gateway) &&
                                  receive(*link.gateway));
    EXPECT_TRUE(a && b && c && d);
  }());
}

// Checks that a plaintext lands in the caller's room when it fits, and is still delivered whole
// from elsewhere when it does not.
TEST(Records, ReadIntoOpensIntoTheRoomWhenThePlaintextFits) {
  struct Case {
    std::size_t plaintext;
    std::size_t room;
  };
  // The pairs sit around the edges: room one byte short, exact and ample, or none. A plaintext of
  // 4078 makes a frame of exactly 4096 bytes, and 4079 one byte more.
  const Case cases[] = {{1, 1},         {100, 99},      {100, 100},   {100, 65536}, {4078, 4078},
                        {4079, 4096},   {5000, 4999},   {5000, 5000}, {65519, 65519}, {65519, 65518},
                        {65519, 0},     {10, 0}};
  runQwinTask([&]() -> Task<> {
    auto link = co_await qwinLink();
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.plaintext << " bytes into " << c.room);
      Bytes record(c.plaintext);
      // A pattern that changes from byte to byte, so shifted or misplaced pieces are found as well
      // as missing ones.
      for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7 + c.room);
      EXPECT_TRUE(co_await link.gateway->write(record));
      EXPECT_TRUE(co_await link.gateway->flush());
      Bytes room(c.room, 0);
      auto opened = co_await link.program->readInto(room, 1s);
      EXPECT_TRUE(opened);
      // The remaining cases share this connection, so there is no point going on once a read has
      // failed.
      if (!opened) co_return;
      EXPECT_EQ(opened->size(), c.plaintext);
      // Holds in both directions: 100 bytes into 100 must start at the room's first byte, and 100
      // into 99 must not.
      EXPECT_EQ(opened->data() == room.data(), c.plaintext <= c.room);
      for (std::size_t i = 0; i < opened->size(); ++i) {
        if ((*opened)[i] != static_cast<std::uint8_t>(i * 7 + c.room)) {
          ADD_FAILURE() << "byte " << i << " differs";
          // One report is enough; a shift would otherwise fail for up to 65519 bytes.
          break;
        }
      }
    }
  }());
}

// A record too large for the reader's buffer is gathered in the caller's room; a read cut off amid it (here by a
// cancellation, which closes nothing) gives that room back untouched for good: later reads fail at once.
TEST(Records, AReadCutOffAmidARecordInTheRoomLeavesTheRoomAlone) {
  runQwinTask([&]() -> Task<> {
    auto link = co_await qwinRawLink();
    const Bytes wire = qwinSealedFrame(link.gateway.response.send, Bytes(kMaxPlaintext, 0x42));
    // 30000 of the record's 65537 bytes, so the read has the length and part of the body and must
    // wait for more.
    auto [error, n] = co_await asio::async_write(link.gateway.socket, asio::buffer(wire.data(), 30000), useTask);
    EXPECT_FALSE(error);
    Bytes room(65536, 0);
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The first to finish cancels the other. Index 1 is the timer, so the read was still waiting
    // when it was cut off.
    auto cut = co_await (link.program->readInto(room, 5s) || timer.async_wait(useTask));
    EXPECT_EQ(cut.index(), 1u);
    // Filled after the read has ended, so any byte the connection still writes there will stand
    // out.
    std::fill(room.begin(), room.end(), 0xee);
    auto [restError, restCount] =
        co_await asio::async_write(link.gateway.socket, asio::buffer(wire.data() + 30000, wire.size() - 30000), useTask);
    EXPECT_FALSE(restError);
    // A different room for the later read, so that a change in the first could come only from the
    // one cut off.
    Bytes other(65536);
    auto later = co_await link.program->readInto(other, 1s);
    EXPECT_FALSE(later);
    EXPECT_TRUE(std::all_of(room.begin(), room.end(), [](std::uint8_t byte) { return byte == 0xee; }));
    // value_or turns "no result" into a success, so the expectation holds only if the call
    // returned an actual error.
    EXPECT_FALSE(link.program->readBufferedInto(other).value_or(Result<std::span<std::uint8_t>>(other)));
  }());
}

TEST(Records, WriteAllSendsWhatWriteAndFlushWould) {
  struct Case {
    const char* what;
    std::size_t buffered;  // written before, not flushed
    std::size_t length;
    // Plaintext sizes of the records expected on the wire, the buffered one first. 147465 splits
    // into 2 * 65519 + 16427, and 200000 into 3 * 65519 + 3443.
    std::vector<std::size_t> records;
  };
  const Case cases[] = {
      {"nothing", 0, 0, {}},
      {"nothing behind buffered bytes", 100, 0, {100}},
      {"one small record", 0, 1000, {1000}},
      {"behind buffered bytes", 100, 1000, {100, 1000}},
      {"a largest record", 0, 65519, {65519}},
      {"the HTTP/2 server's largest write", 0, 147465, {65519, 65519, 16427}},
      {"several sends", 0, 7 * 65519 + 3, {65519, 65519, 65519, 65519, 65519, 65519, 65519, 3}},
      {"many behind a full buffer", 32000, 200000, {32000, 65519, 65519, 65519, 3443}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runQwinTask([&]() -> Task<> {
      auto link = co_await qwinRawLink();
      std::vector<std::string> expected;
      if (c.buffered > 0) {
        expected.emplace_back(c.buffered, 'b');
        EXPECT_TRUE(co_await link.program->write(asBytes(expected.back())));
      }
      Bytes bytes(c.length);
      // One letter per record, so a cut in the wrong place leaves two letters in one plaintext.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>('a' + i / kMaxPlaintext);
      for (std::size_t at = 0; at < bytes.size(); at += kMaxPlaintext) {
        expected.emplace_back(asText(ByteView(bytes).subspan(at, std::min(kMaxPlaintext, bytes.size() - at))));
      }
      // The drain runs beside the write because the longer cases could fill the socket, and
      // writeAll would then wait for a reader.
      auto [wire, transfer] = co_await (qwinDrain(link.gateway.socket) && link.program->writeAll(bytes));
      // Counts this call's plaintext alone: with 100 bytes buffered before and 1000 passed, it is
      // 1000, without the earlier record or the 18 bytes added to each.
      EXPECT_EQ(transfer.bytes, c.length);
      EXPECT_FALSE(transfer.error);
      std::vector<std::size_t> sizes;
      for (const auto& plaintext : expected) sizes.push_back(plaintext.size());
      // Checks the table against the split computed above; the wire itself is checked next.
      EXPECT_EQ(sizes, c.records);
      EXPECT_EQ(openAll(link.gateway.response.receive, wire), expected);
      // Nothing stays behind for a flush.
      EXPECT_TRUE(co_await link.program->flush());
      EXPECT_TRUE((co_await qwinDrain(link.gateway.socket)).empty());
    }());
  }
}

TEST(Records, AFailedWriteAllCountsAsWriteAndFlushWould) {
  struct Case {
    const char* what;
    std::size_t buffered;
    std::size_t length;
    // Plaintext bytes reported as taken although the connection is closed. A record that fits in
    // the buffer counts before the flush fails; one that has to be sent to make room does not.
    std::size_t counted;
  };
  // 32750 + 18 fills the 32768-byte buffer and counts, while 32751 overflows it and gives 0.
  // Behind 32000 bytes, 1000 more would need 32018 + 1018 = 33036, also 0. In 65529 the first
  // record of 65519 already fails, so the last 10 bytes are not reached.
  const Case cases[] = {
      {"a record the buffer holds: taken before the flush", 0, 10, 10},
      {"the same behind buffered bytes", 1000, 10, 10},
      {"the largest that the buffer holds", 0, 32750, 32750},
      {"a record that overflows the buffer", 0, 32751, 0},
      {"a small record behind bytes it overflows", 32000, 1000, 0},
      {"a largest record", 0, 65519, 0},
      {"a small last record behind a largest one", 0, 65529, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runQwinTask([&]() -> Task<> {
      auto link = co_await qwinLink();
      if (c.buffered > 0) {
        EXPECT_TRUE(co_await link.program->write(Bytes(c.buffered, 'b')));
      }
      // Closed before the call, so buffering can still succeed but nothing can be sent.
      link.program->close();
      auto transfer = co_await link.program->writeAll(Bytes(c.length, 'x'));
      EXPECT_TRUE(transfer.error);
      if (transfer.error) {
        EXPECT_EQ(transfer.error->kind(), ErrorKind::closed) << transfer.error->message();
      }
      EXPECT_EQ(transfer.bytes, c.counted);
      // The failure sticks.
      auto again = co_await link.program->writeAll(Bytes(10, 'y'));
      EXPECT_TRUE(again.error);
      // The first case took 10 bytes into the buffer on a closed connection; after a recorded
      // failure the same amount counts as 0.
      EXPECT_EQ(again.bytes, 0u);
    }());
  }
}

TEST(Records, WriteNowSendsWhatTheSocketTakesAndLeavesTheRestToTheNextWriteAll) {
  runQwinTask([]() -> Task<> {
    auto link = co_await qwinRawLink();
    auto& program = *link.program;
    // Batches of the HTTP/2 server's largest write, each of its own letter, until the socket, whose peer reads
    // nothing yet, stops taking them all at once.
    std::vector<std::string> expected;
    // Each batch is sealed as three records, of 65519, 65519 and 16427 bytes.
    Bytes batch(147465);
    Taken taken;
    // The limit ends the loop even if the socket never fills; the check of `held` after it then
    // fails instead of the test running on.
    for (int i = 0; i < 2000 && !taken.held; ++i) {
      std::fill(batch.begin(), batch.end(), static_cast<std::uint8_t>('a' + i % 26));
      taken = program.writeNow(batch);
      // Each batch is one gathered send, sealed whole however much of it went out.
      EXPECT_EQ(taken.bytes, batch.size());
      // With a batch taken in part, the expected plaintexts would no longer match the wire, so the
      // test stops here.
      if (taken.bytes != batch.size()) co_return;
      for (std::size_t at = 0; at < batch.size(); at += kMaxPlaintext) {
        expected.emplace_back(asText(ByteView(batch).subspan(at, std::min(kMaxPlaintext, batch.size() - at))));
      }
    }
    EXPECT_TRUE(taken.held);
    // While sealed bytes wait, nothing more is taken; writeAll sends them before its own.
    EXPECT_EQ(program.writeNow(batch).bytes, 0u);
    expected.emplace_back("last");
    // The peer has to read while writeAll runs: the socket is full, and the held bytes cannot
    // leave until it drains.
    auto [wire, transfer] = co_await (qwinDrain(link.gateway.socket) && program.writeAll(asBytes("last")));
    EXPECT_EQ(transfer.bytes, 4u);
    EXPECT_FALSE(transfer.error);
    const auto opened = openAll(link.gateway.response.receive, wire);
    EXPECT_EQ(opened.size(), expected.size());
    // Compared as a plain condition so that a mismatch does not print many megabytes of plaintext.
    EXPECT_TRUE(opened == expected);
    // With the buffer empty again, a small write goes out at once.
    taken = program.writeNow(asBytes("now"));
    EXPECT_EQ(taken.bytes, 3u);
    EXPECT_FALSE(taken.held);
    const Bytes now = co_await qwinDrain(link.gateway.socket);
    // Continues with the receiving state that opened everything above, so this also shows that no
    // counter value was skipped, not even by the writeNow that took nothing.
    EXPECT_EQ(openAll(link.gateway.response.receive, now), std::vector<std::string>(1, "now"));
    // A closed connection takes nothing.
    program.close();
    EXPECT_EQ(program.writeNow(asBytes("gone")).bytes, 0u);
  }());
}

TEST(Records, AddressesAreTheConnections) {
  runQwinTask([]() -> Task<> {
    auto link = co_await qwinLink();
    // Each end's local address must be what the other sees as remote. The port is not fixed, so
    // the last check covers just the loopback host in front of it.
    EXPECT_EQ(link.program->localAddress(), link.gateway->remoteAddress());
    EXPECT_EQ(link.program->remoteAddress(), link.gateway->localAddress());
    EXPECT_TRUE(link.program->remoteAddress().starts_with("127.0.0.1:"));
  }());
}

}  // namespace
}  // namespace quill::qwin
