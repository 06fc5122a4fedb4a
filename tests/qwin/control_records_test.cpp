/*
 * Runs writeHead and answer over loopback links and checks which records they put on the wire or
 * accept. A raw link exposes the gateway's socket and cipher state, so a test can see how records
 * are grouped. The other link has a record layer at both ends, so the gateway writes plaintext and
 * the program's answer reads it. Records have to be opened in the order they were sealed, because
 * each open uses the next counter. Failures are told apart by their message and their ErrorKind.
 */
#include "qwin/control_records.hpp"
#include "qwin/errors.hpp"
#include "qwin/record_reader.hpp"
#include "support/qwin_loopback.hpp"

#include <gtest/gtest.h>

namespace quill::qwin {
namespace {

using namespace quill::testing;

// Takes ints so that hex values and character literals can stand in one list; each is cut to its
// low eight bits.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int value : values) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// One field: the kind 0x01, a count of 1 in two bytes, then name and value, each behind its own
// two-byte length.
const Bytes kHeadAB = bytes({0x01, 0x00, 0x01, 0, 1, 'a', 0, 1, 'b'});
const Bytes kEndRecord = bytes({0x03});

TEST(WriteHead, SendsHeadAndEndTogether) {
  runQwinTask([]() -> Task<> {
    auto link = co_await qwinRawLink();
    const Fields fields{{":method", "TUNNEL"}, {":path", "/"}};
    EXPECT_TRUE(co_await writeHead(*link.program, fields));
    // Both records arrive in one piece: one flush after both.
    std::array<std::uint8_t, 256> chunk;
    // A single read, not a loop. The HEAD has 30 bytes of plaintext and the END has 1, and each
    // record adds 18 on the wire, so 67 bytes are due, well within the 256.
    auto [error, count] = co_await link.gateway.socket.async_read_some(asio::buffer(chunk), useTask);
    EXPECT_FALSE(error);
    RecordReader reader(ByteView(chunk).first(count));
    auto head = reader.next();
    auto end = reader.next();
    EXPECT_TRUE(head && end);
    EXPECT_TRUE(reader.buffered().empty());
    // The ASSERT macros use a plain return, which a coroutine cannot contain. So EXPECT notes the
    // failure and co_return leaves before an empty optional is dereferenced.
    if (!head || !end) co_return;
    auto& receive = link.gateway.response.receive;
    auto headPlain = receive.open({}, *head);
    auto endPlain = receive.open({}, *end);
    EXPECT_TRUE(headPlain && endPlain);
    if (headPlain) {
      EXPECT_EQ(decodeHead(*headPlain).value(), fields);
    }
    if (endPlain) {
      EXPECT_EQ(*endPlain, kEndRecord);
    }
  }());
}

TEST(WriteHead, SizeLimits) {
  struct Case {
    const char* what;
    Field field;
    std::string_view error;  // empty: sent
  };
  // With one field, 7 bytes come on top of the text: kind, count and two lengths. A 65512-byte
  // value thus gives 65519, the most a record holds. A 65535-byte name still fits its length field
  // and fails only as a record, while 65536 bytes fail in the encoding already.
  const Case cases[] = {
      {"value of 65512 bytes fills a record exactly", {"", std::string(65512, 'v')}, ""},
      {"value of 65513 bytes", {"", std::string(65513, 'v')}, kFrameTooLarge},
      {"name of 65535 bytes", {std::string(65535, 'n'), ""}, kFrameTooLarge},
      {"value of 65536 bytes", {"", std::string(65536, 'v')}, kFieldTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runQwinTask([&]() -> Task<> {
      auto link = co_await qwinLink();
      const Fields fields{c.field};
      auto written = co_await writeHead(*link.program, fields);
      if (c.error.empty()) {
        EXPECT_TRUE(written);
        auto head = co_await link.gateway->read(1s);
        EXPECT_TRUE(head);
        if (head) {
          EXPECT_EQ(head->size(), kMaxPlaintext);
        }
      } else {
        EXPECT_FALSE(written);
        if (!written) {
          EXPECT_EQ(written.error().message(), c.error);
        }
      }
      // Nothing of a refused HEAD went out and no counter moved: the next request arrives whole.
      const Fields next{{"next", "1"}};
      EXPECT_TRUE(co_await writeHead(*link.program, next));
      if (c.error.empty()) {
        EXPECT_TRUE(co_await link.gateway->read(1s));  // the END of the first
      }
      auto nextRecord = co_await link.gateway->read(1s);
      EXPECT_TRUE(nextRecord);
      if (nextRecord) {
        EXPECT_EQ(decodeHead(*nextRecord).value(), next);
      }
    }());
  }
}

TEST(Answer, Outcomes) {
  struct Case {
    const char* what;
    std::vector<Bytes> records;  // what the gateway sends
    std::string_view error;      // empty: the fields of kHeadAB
    // When error is empty, generic marks success and refused marks a REFUSE that gave no reason.
    ErrorKind kind;
  };
  // The reason of a REFUSE is everything behind 0x04, kept byte for byte, newline and 0xFF
  // included. After a HEAD only a one-byte END will do, so a REFUSE in that place is reported as a
  // wrong END and not as a refusal.
  const Case cases[] = {
      {"HEAD, END", {kHeadAB, kEndRecord}, "", ErrorKind::generic},
      {"REFUSE with a reason", {bytes({0x04, 'n', 'o', '\n', 0xFF})}, "no\n\xff", ErrorKind::refused},
      {"REFUSE without a reason", {bytes({0x04})}, "", ErrorKind::refused},
      {"empty first record", {Bytes{}}, kExpectedHead, ErrorKind::generic},
      {"END first", {kEndRecord}, kExpectedHead, ErrorKind::generic},
      {"cut HEAD", {bytes({0x01, 0x00, 0x02, 0, 0, 0, 0})}, kHeadCutShort, ErrorKind::generic},
      {"HEAD, 03 00", {kHeadAB, bytes({0x03, 0x00})}, kExpectedEnd, ErrorKind::generic},
      {"HEAD, REFUSE", {kHeadAB, bytes({0x04, 'n', 'o'})}, kExpectedEnd, ErrorKind::generic},
      {"HEAD, HEAD", {kHeadAB, kHeadAB}, kExpectedEnd, ErrorKind::generic},
      {"HEAD, empty record", {kHeadAB, Bytes{}}, kExpectedEnd, ErrorKind::generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runQwinTask([&]() -> Task<> {
      auto link = co_await qwinLink();
      for (const auto& record : c.records) EXPECT_TRUE(co_await link.gateway->write(record));
      // The records are on their way before answer starts, so one coroutine can play both ends in
      // turn.
      EXPECT_TRUE(co_await link.gateway->flush());
      auto fields = co_await answer(*link.program, 1s);
      if (c.error.empty() && c.kind == ErrorKind::generic) {
        EXPECT_TRUE(fields);
        if (fields) {
          // The outer parentheses keep the comma inside the braces from splitting the macro's
          // arguments.
          EXPECT_EQ(*fields, (Fields{{"a", "b"}}));
        }
        co_return;
      }
      EXPECT_FALSE(fields);
      if (fields) co_return;
      EXPECT_EQ(fields.error().message(), c.error);
      EXPECT_EQ(fields.error().kind(), c.kind);
    }());
  }
}

TEST(Answer, NothingIsReadAfterARefusal) {
  runQwinTask([]() -> Task<> {
    auto link = co_await qwinLink();
    const Bytes refuse = bytes({0x04, 'g', 'o'});
    EXPECT_TRUE(co_await link.gateway->write(refuse));
    EXPECT_TRUE(co_await link.gateway->write(kHeadAB));
    EXPECT_TRUE(co_await link.gateway->flush());
    auto refused = co_await answer(*link.program, 1s);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(refused.error().is(ErrorKind::refused));
    }
    // The HEAD went out behind the refusal and must still be the next record. Had answer gone on
    // to wait for an END, it would have taken this one.
    auto next = co_await link.program->read(1s);
    EXPECT_TRUE(next);
    if (next) {
      EXPECT_EQ(*next, kHeadAB);
    }
  }());
}

TEST(Answer, SilenceTimesOutBeforeEitherRecord) {
  // Without a HEAD the wait for the first record runs out; with one, the wait for END does. Even a
  // HEAD that arrived whole gives no fields until its END is in.
  for (bool headFirst : {false, true}) {
    SCOPED_TRACE(headFirst);
    runQwinTask([&]() -> Task<> {
      auto link = co_await qwinLink();
      if (headFirst) {
        EXPECT_TRUE(co_await link.gateway->write(kHeadAB));
        EXPECT_TRUE(co_await link.gateway->flush());
      }
      auto fields = co_await answer(*link.program, 30ms);
      EXPECT_FALSE(fields);
      if (!fields) {
        EXPECT_EQ(fields.error().kind(), ErrorKind::timeout) << fields.error().message();
      }
    }());
  }
}

}  // namespace
}  // namespace quill::qwin
