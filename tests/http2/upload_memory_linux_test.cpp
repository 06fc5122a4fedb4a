// An upload read a little behind the client, all the way: the server holds what the handler has not read yet,
// never what it has.
#include "h2_client.hpp"
#include "server_fixture.hpp"

#include "support/resident_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace quill::test {
namespace {

TEST(Http2UploadMemory, AHandlerThatNeverCatchesUpKeepsTheBufferBounded) {
  constexpr std::size_t kSize = 48u << 20;
  // The stream's window is 1 MiB: that and the buffers' slack is what may be held; the whole upload would show.
  constexpr std::size_t kGrowthBound = 16u << 20;
  // The handler reads only while the client is this far ahead, so the server's buffer is never empty.
  constexpr std::size_t kLead = 256u << 10;
  const Upload* upload = nullptr;
  std::size_t taken = 0;
  std::size_t peak = 0;
  bool intact = true;
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request& request) -> Task<> {
    std::array<std::uint8_t, 4096> piece;
    for (;;) {
      while (upload->provided < kSize && upload->provided - taken < kLead) {
        co_await asio::post(request.cancellation()->executor(), useTask);
      }
      auto count = co_await request.readBody(piece);
      if (!count || *count == 0) break;
      for (std::size_t i = 0; i < *count; ++i) intact = intact && piece[i] == patternByte(taken + i);
      taken += *count;
      peak = std::max(peak, residentBytes());
    }
    co_await response.write(asBytes(std::to_string(taken)));
  }));
  const std::size_t baseline = residentBytes();
  ClientStream stream;
  bool ok = server.run(
      [&]() -> Task<> {
        auto client = H2Client::make(server.executor());
        co_await client->connect(server.port());
        Upload sending{kSize};
        upload = &sending;
        client->submit("POST", "/upload", {}, &sending);
        co_await client->until([&] { return client->streams[1].closed; }, 60000ms);
        stream = client->streams[1];
        client->close();
      },
      90s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(stream.body, std::to_string(kSize));
  EXPECT_TRUE(intact);
  if (kResidentSetShowsBounds) {
    const std::size_t growth = std::max(peak, baseline) - baseline;
    EXPECT_LT(growth, kGrowthBound) << growth;
  }
}

}  // namespace
}  // namespace quill::test
