#include "httpclient/trusted_roots.hpp"

#include "support/environment.hpp"
#include "support/temp_folder.hpp"
#include "support/zone_list_server.hpp"
#include "support/zone_test_authority.hpp"
#include "tls_fetch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quill::httpclient {
namespace {

// A client's new connections to a server resume the TLS session an earlier one got, whichever of the
// client's handles makes them: one alone first, then several at once, which a session kept per handle would
// not give to the handles that never had one.
TEST(TlsSessions, AClientsNewConnectionsResumeAnEarlierSession) {
  if (test::underWine()) GTEST_SKIP() << "Wine's Schannel resumes no session, whatever curl keeps";
  asio::io_context io;
  test::TempFolder folder;
  test::ZoneTestAuthority authority(folder.path());
  test::ZoneListServer server(io.get_executor(), &authority);
  server.answer("/", {200, {}, "ok", false});
  auto client = CurlMulti::create(io.get_executor(), {}, trustedRootsFromFile(authority.caFile()));

  auto first = test::runTask(io, fetchStatus(client, server.url("/")));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  constexpr int kAtOnce = 3;
  std::vector<std::optional<Result<int>>> results(kAtOnce);
  for (auto& result : results) {
    asio::co_spawn(io, fetchStatus(client, server.url("/")), [&result](std::exception_ptr, Result<int> status) {
      result.emplace(std::move(status));
    });
  }
  while (std::count(results.begin(), results.end(), std::nullopt) > 0) io.run_one();
  for (const auto& result : results) {
    ASSERT_TRUE(result->has_value()) << result->error().message();
    EXPECT_EQ(**result, 200);
  }

  const auto& requests = server.requests();
  ASSERT_EQ(requests.size(), 1u + kAtOnce);
  EXPECT_FALSE(requests[0].resumedSession);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_TRUE(requests[i].resumedSession) << "connection " << i;
}

}  // namespace
}  // namespace quill::httpclient
