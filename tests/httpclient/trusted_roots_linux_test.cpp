#include "httpclient/get.hpp"
#include "httpclient/trusted_roots.hpp"

#include "support/temp_folder.hpp"
#include "support/zone_list_server.hpp"
#include "support/zone_test_authority.hpp"
#include "tls_fetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quill::httpclient {
namespace {

// The roots are read once: new connections, of one client or of another, and a list fetch still verify the
// server after the file they came from is gone. Reading them again per connection was what made each new
// connection cost tens of milliseconds of the loop.
TEST(TrustedRoots, AreReadOnceForEveryConnectionThatUsesThem) {
  asio::io_context io;
  test::TempFolder folder;
  test::ZoneTestAuthority authority(folder.path());
  test::ZoneListServer server(io.get_executor(), &authority);
  server.answer("/", {200, {}, "ok", false});
  const auto file = folder.path() / "roots.pem";
  std::filesystem::copy_file(authority.caFile(), file);

  const auto roots = trustedRootsFromFile(file);
  auto client = CurlMulti::create(io.get_executor(), {}, roots);
  auto first = test::runTask(io, fetchStatus(client, server.url("/")));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 200);

  std::filesystem::remove(file);
  // The server closes every connection after its answer, so each of these opens a new one.
  auto again = test::runTask(io, fetchStatus(client, server.url("/")));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, 200);
  auto other = test::runTask(io, fetchStatus(CurlMulti::create(io.get_executor(), {}, roots), server.url("/")));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(*other, 200);
  GetRequest request;
  request.url = server.url("/");
  request.roots = roots;
  auto fetched = test::runTask(io, get(io.get_executor(), request));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(server.requests().size(), 4u);
}

// Roots that do not vouch for the server fail the exchange with curl's certificate problem, and the same
// roots still serve a server they do vouch for.
TEST(TrustedRoots, ACertificateTheyDoNotVouchForFails) {
  asio::io_context io;
  test::TempFolder folder;
  test::ZoneTestAuthority authority(folder.path());
  test::TempFolder otherFolder;
  test::ZoneTestAuthority stranger(otherFolder.path());
  test::ZoneListServer server(io.get_executor(), &authority);
  test::ZoneListServer strangers(io.get_executor(), &stranger);
  server.answer("/", {200, {}, "ok", false});
  strangers.answer("/", {200, {}, "ok", false});

  auto client = CurlMulti::create(io.get_executor(), {}, trustedRootsFromFile(authority.caFile()));
  auto refused = test::runTask(io, fetchStatus(client, strangers.url("/")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("SSL certificate problem: unable to get local issuer certificate"),
            std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(strangers.requests().empty());
  auto accepted = test::runTask(io, fetchStatus(client, server.url("/")));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(*accepted, 200);
}

}  // namespace
}  // namespace quill::httpclient
