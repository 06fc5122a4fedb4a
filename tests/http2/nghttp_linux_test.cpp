// Uploads from a client that is not ours, nghttp2's nghttp, to a handler that answers without reading them: the
// client gets its answer either way; the rest of a small body is taken in, a large one is stopped.
#include "server_fixture.hpp"
#include "support/run_command.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace quill::test {
namespace {

TEST(Http2WithNghttp, AnUploadAnsweredBeforeItsEndEndsCleanlyForARealClient) {
  if (std::system("command -v nghttp >/dev/null 2>&1") != 0) GTEST_SKIP() << "nghttp is not installed";
  struct Case {
    const char* name;
    std::size_t size;
    bool stopped;  // the client is asked to stop sending (RST_STREAM with NO_ERROR)
  };
  const std::vector<Case> cases{
      {"a body within the allowance", 20 * 1024, false},
      {"a body far beyond it", 8 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto upload = folder.write("upload", std::string(c.size, 'u'));
    ServerFixture server(makeHandler([](http::ResponseWriter& response, http::Request&) -> Task<> {
      co_await response.write(asBytes("answered"));
    }));
    CommandResult result;
    bool ok = server.run([&]() -> Task<> {
      const std::string command =
          "nghttp -v -d " + upload.string() + " http://127.0.0.1:" + std::to_string(server.port()) + "/ 2>&1";
      auto ran = co_await runCommand(command);
      result = std::move(ran);
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("answered"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("recv GOAWAY"), std::string::npos) << result.output;
    const bool reset = result.output.find("recv RST_STREAM") != std::string::npos;
    EXPECT_EQ(reset, c.stopped) << result.output;
    if (c.stopped) {
      EXPECT_NE(result.output.find("error_code=NO_ERROR"), std::string::npos) << result.output;
    }
  }
}

}  // namespace
}  // namespace quill::test
