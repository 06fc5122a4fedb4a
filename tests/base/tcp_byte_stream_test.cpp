// Writes that must not wait: what writeNow takes goes out in order, it never blocks on a peer that reads
// nothing, and it never slips bytes in ahead of a write still under way.
#include "base/tcp_byte_stream.hpp"
#include "support/qwin_loopback.hpp"

#include <gtest/gtest.h>

namespace quill {
namespace {

using namespace quill::testing;

// Byte `at` of the stream the test writes.
std::uint8_t patternAt(std::size_t at) { return static_cast<std::uint8_t>(at * 7 % 251); }

TEST(TcpByteStream, WriteNowTakesWhatTheSocketTakesAtOnceAndNeverOvertakesAWrite) {
  runQwinTask([]() -> Task<> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket peer(executor);
    co_await peer.async_connect(acceptor.local_endpoint(), useTask);
    auto [accepted, socket] = co_await acceptor.async_accept(useTask);
    EXPECT_FALSE(accepted);
    if (accepted) co_return;
    TcpByteStream stream(std::move(socket));

    // The peer reads nothing yet: the socket's buffers fill, and then writeNow takes nothing instead of waiting.
    Bytes chunk(64 * 1024);
    std::size_t written = 0;
    Taken taken{1, false};
    for (int i = 0; i < 10000 && taken.bytes > 0; ++i) {
      for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = patternAt(written + j);
      taken = stream.writeNow(chunk);
      EXPECT_FALSE(taken.held);
      written += taken.bytes;
    }
    EXPECT_EQ(taken.bytes, 0u);
    EXPECT_GT(written, 0u);

    // A write that has to wait, and a writeNow while it does, once the peer has made room.
    Bytes tail(4 * 1024 * 1024);
    for (std::size_t j = 0; j < tail.size(); ++j) tail[j] = patternAt(written + j);
    const std::size_t total = written + tail.size();
    auto writeTail = [&]() -> Task<> {
      auto transfer = co_await stream.write(tail);
      EXPECT_FALSE(transfer.error);
      EXPECT_EQ(transfer.bytes, tail.size());
    };
    auto readAll = [&]() -> Task<> {
      Bytes received;
      std::array<std::uint8_t, 64 * 1024> into;
      bool probed = false;
      while (received.size() < total) {
        auto [error, count] = co_await peer.async_read_some(asio::buffer(into), useTask);
        if (error) break;
        received.insert(received.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(count));
        if (!probed && received.size() > written) {
          probed = true;
          EXPECT_EQ(stream.writeNow(asBytes("overtaking")).bytes, 0u);
        }
      }
      EXPECT_EQ(received.size(), total);
      std::size_t wrong = 0;
      for (std::size_t at = 0; at < received.size(); ++at) wrong += received[at] != patternAt(at);
      EXPECT_EQ(wrong, 0u);
    };
    co_await (writeTail() && readAll());
  }());
}

}  // namespace
}  // namespace quill
