// Many streams over several connections from a client that is not ours: nghttp2's h2load.
#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace quill::test {
namespace {

// Blocks until the command closes its output, so it must not be called on the thread that runs the
// server. Returns an empty string if the pipe can't be opened.
std::string runCommand(const std::string& command) {
  std::string output;
  if (std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    ::pclose(pipe);
  }
  return output;
}

TEST(Http2WithH2load, AnswersEveryRequestOfManyConcurrentStreams) {
  if (std::system("command -v h2load >/dev/null 2>&1") != 0) GTEST_SKIP() << "h2load is not installed";
  // Declared before the server, since the handler refers to it for each request.
  const std::string body(1024, 'x');
  ServerFixture server(makeHandler([&](http::ResponseWriter& response, http::Request&) -> Task<> {
    response.header().set("Content-Type", "text/plain");
    co_await response.write(asBytes(body));
  }));
  std::string report;
  bool ok = server.run([&]() -> Task<> {
    std::atomic<bool> done{false};
    // h2load runs on a thread of its own, leaving this one to serve it. 4000 requests over 4
    // connections make 1000 each, with up to 100 open at once on a connection.
    std::thread load([&] {
      report = runCommand("h2load -n 4000 -c 4 -m 100 http://127.0.0.1:" + std::to_string(server.port()) + "/file");
      done = true;
    });
    // Each wait hands the thread back to the io_context; a plain join here would stall the server
    // h2load is waiting for.
    asio::steady_timer poll(server.executor());
    while (!done) {
      poll.expires_after(5ms);
      co_await poll.async_wait(useTask);
    }
    load.join();
  }, std::chrono::seconds(60));
  ASSERT_TRUE(ok);
  EXPECT_NE(report.find("requests: 4000 total, 4000 started, 4000 done, 4000 succeeded, 0 failed, 0 errored"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("status codes: 4000 2xx"), std::string::npos) << report;
}

}  // namespace
}  // namespace quill::test
