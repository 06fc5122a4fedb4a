/*
 * Tests fetching the signed list of domains against real servers on loopback. The fixture holds
 * the signer, the certificate authority, an HTTPS server and a plain one, with client and servers
 * on a single io_context. A test stores answers under paths and starts a fetch, and run() turns
 * the loop until the result is there, which moves both sides forward on one thread. The checks
 * look at the zone or the error text, and at the requests the servers recorded. The HTTP/2 test
 * puts its client on a second thread, because the loop has to keep turning meanwhile.
 */
#include "zone/fetch_zone.hpp"

#include "base/spawn.hpp"
#include "base/tcp_byte_stream.hpp"
#include "http2/server.hpp"
#include "support/environment.hpp"
#include "support/temp_folder.hpp"
#include "support/zone_gzip.hpp"
#include "support/zone_list_server.hpp"
#include "support/zone_list_signer.hpp"
#include "support/zone_test_authority.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <curl/curl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

namespace quill::zone {
namespace {

using namespace std::chrono_literals;
using test::ZoneListAnswer;
using test::ZoneListServer;

const std::string kList = R"({"gateways":["gw1.example"],"qwin":["a2V5"],"names":{"my-site.qil":{"tunnel":"t"}}})";
// Names another gateway than kList, so a test can tell which list it got. Its signature also
// serves as a wrong one for kList.
const std::string kFallbackList = R"({"gateways":["gw2.example"]})";

class FetchZone : public ::testing::Test {
 protected:
  FetchZone() {
    settings.listKeys = signer.keysSetting();
    settings.roots = httpclient::trustedRootsFromFile(authority.caFile());
    settings.timeout = 5s;
  }

  // The signature covers exactly these body bytes; a test that changes the body afterwards has to
  // sign again.
  ZoneListAnswer signedList(const std::string& body, int keyIndex = 0) const {
    return {200, {{"Qil-Signature", signer.signatureHeader(keyIndex, body)}}, body, false};
  }

  // Blocks until the fetch completes. An exception from the coroutine is rethrown in the
  // completion handler and so comes out of run_one() into the test. The servers' pending accepts
  // keep the loop supplied with work, so run_one() waits instead of returning at once.
  Result<Zone> run(Task<Result<Zone>> fetch) {
    std::optional<Result<Zone>> result;
    asio::co_spawn(io, std::move(fetch), [&](std::exception_ptr failure, Result<Zone> zone) {
      if (failure) std::rethrow_exception(failure);
      result.emplace(std::move(zone));
    });
    while (!result) io.run_one();
    return std::move(*result);
  }

  Result<Zone> fetchFrom(const std::string& url) {
    return run(fetchZoneFrom(io.get_executor(), url, folder.path(), settings));
  }

  // The order of these members matters: the authority is built with the folder's path, and the
  // servers with the loop's executor and the authority's address. Destruction goes the other way,
  // so the servers stop while the loop still exists.
  asio::io_context io;
  test::TempFolder folder;
  test::ZoneListSigner signer;
  test::ZoneTestAuthority authority{folder.path()};
  ZoneListServer https{io.get_executor(), &authority};
  ZoneListServer plain{io.get_executor()};
  ZoneSettings settings;
};

TEST_F(FetchZone, FetchesAVerifiedListOverHttps) {
  // Signed with the second key, so a client that tried only the first configured key would fail
  // here.
  https.answer("/v1/zone", signedList(kList, 1));
  auto zone = fetchFrom(https.url("/v1/zone"));
  ASSERT_TRUE(zone.has_value()) << zone.error().message();
  EXPECT_EQ(zone->Gateways, std::vector<std::string>{"gw1.example"});
  EXPECT_EQ(zone->Names.at("my-site.qil").Tunnel, "t");
  ASSERT_EQ(https.requests().size(), 1u);
  const auto& head = https.requests()[0].head;
  // The line breaks on both sides pin the whole header field, so a longer value or a match inside
  // another field does not pass.
  EXPECT_NE(head.find("\r\nUser-Agent: QuillmereTunnel/1.2.0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << head;
}

TEST_F(FetchZone, RefusesACertificateTheSystemRootsDoNotVouchFor) {
  if (test::underWine()) GTEST_SKIP() << "Wine's Schannel leaves the chain to the system roots unchecked";
  https.answer("/v1/zone", signedList(kList));
  // Without roots of its own the client goes by the system's, which do not include an authority
  // made for this run.
  settings.roots = nullptr;
  auto zone = fetchFrom(https.url("/v1/zone"));
  ASSERT_FALSE(zone.has_value());
  // The list is properly signed, and the error is not one about the list, so the refusal came
  // before any answer was judged.
  EXPECT_EQ(zone.error().message().find("the list of domains"), std::string::npos) << zone.error().message();
}

TEST_F(FetchZone, FollowsUpToTenRedirects) {
  // /r0 -> /r1 -> ... -> /r11, which holds the list: eleven hops from /r0, ten from /r1.
  for (int hop = 0; hop <= 10; ++hop) {
    // Location holds a path only, so the client has to resolve it against the URL it has just
    // asked.
    https.answer("/r" + std::to_string(hop), {302, {{"Location", "/r" + std::to_string(hop + 1)}}, "", false});
  }
  https.answer("/r11", signedList(kList));
  auto tenHops = fetchFrom(https.url("/r1"));
  ASSERT_TRUE(tenHops.has_value()) << tenHops.error().message();
  EXPECT_EQ(tenHops->Gateways, std::vector<std::string>{"gw1.example"});
  auto elevenHops = fetchFrom(https.url("/r0"));
  ASSERT_FALSE(elevenHops.has_value());
  EXPECT_EQ(elevenHops.error().message().find("the list of domains"), std::string::npos);
}

TEST_F(FetchZone, ChecksAGzipAnswerAfterDecodingIt) {
  // The signature is over the plain list, not the gzip bytes sent, so checking before decoding
  // would refuse this answer.
  https.answer("/v1/zone", {200,
                            {{"Content-Encoding", "gzip"}, {"Qil-Signature", signer.signatureHeader(0, kList)}},
                            test::gzipStored(kList),
                            false});
  auto zone = fetchFrom(https.url("/v1/zone"));
  ASSERT_TRUE(zone.has_value()) << zone.error().message();
  EXPECT_EQ(zone->QWIN, std::vector<std::string>{"a2V5"});
}

TEST_F(FetchZone, AnswersOtherThan200Fail) {
  // Each answer carries a correctly signed list, so the status alone makes it fail. The 302 has no
  // Location and is reported like the others.
  for (int status : {204, 302, 404, 503}) {
    SCOPED_TRACE(status);
    auto answer = signedList(kList);
    answer.status = status;
    plain.answer("/v1/zone", answer);
    auto zone = fetchFrom(plain.url("/v1/zone"));
    ASSERT_FALSE(zone.has_value());
    EXPECT_EQ(zone.error().message(), "the list of domains answered " + std::to_string(status));
  }
}

TEST_F(FetchZone, TakesTheFirstSignatureHeaderWhateverItsCase) {
  const std::string good = signer.signatureHeader(0, kList);
  // Made by a trusted key but over the other list, so it is well formed and still doesn't match.
  const std::string bad = signer.signatureHeader(0, kFallbackList);
  plain.answer("/first-good", {200, {{"qil-signature", good}, {"QIL-SIGNATURE", bad}}, kList, false});
  // The good signature in second place must not rescue the answer.
  plain.answer("/first-bad", {200, {{"Qil-Signature", bad}, {"Qil-Signature", good}}, kList, false});
  plain.answer("/unsigned", {200, {}, kList, false});
  EXPECT_TRUE(fetchFrom(plain.url("/first-good")).has_value());
  EXPECT_EQ(fetchFrom(plain.url("/first-bad")).error().message(),
            "the list of domains has a signature that doesn't match");
  EXPECT_EQ(fetchFrom(plain.url("/unsigned")).error().message(), "the list of domains isn't signed");
}

TEST_F(FetchZone, CutsTheBodyAt8MiB) {
  constexpr std::size_t kLimit = 8 * 1024 * 1024;
  std::string list = kList;
  // Trailing spaces are valid JSON whitespace, so the list still parses when padded to exactly
  // 8388608 bytes.
  list.resize(kLimit, ' ');
  const std::string served = list + "and bytes that are never read";
  settings.listKeys = signer.publicKeyText(0);  // one key: one verification per 8 MiB fetch
  // Both paths send the same bytes and differ only in what was signed. The client checks the first
  // 8 MiB, so the signature over those passes and the one over everything sent fails.
  plain.answer("/signed-cut", {200, {{"Qil-Signature", signer.signatureHeader(0, list)}}, served, false});
  plain.answer("/signed-whole", {200, {{"Qil-Signature", signer.signatureHeader(0, served)}}, served, false});
  auto cut = fetchFrom(plain.url("/signed-cut"));
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->Gateways, std::vector<std::string>{"gw1.example"});
  EXPECT_EQ(fetchFrom(plain.url("/signed-whole")).error().message(),
            "the list of domains has a signature that doesn't match");
}

TEST_F(FetchZone, RefusesURLsThatDoNotParseOrAreNoHttp) {
  struct Case {
    std::string url;
    std::string message;
  };
  // The parse messages stop where the parser's own reason begins. In the raw string, \n is a
  // backslash and an n: the error shows the line break escaped.
  const Case cases[] = {
      {"not a url", R"(parse "not a url": )"},
      {"https://list.example:99999/v1/zone", R"(parse "https://list.example:99999/v1/zone": )"},
      {"https://list.example/v1/zone\n", R"(parse "https://list.example/v1/zone\n": )"},
      {"ftp://127.0.0.1/v1/zone", R"(Get "ftp://127.0.0.1/v1/zone": unsupported protocol scheme "ftp")"},
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    settings.listURL = c.url;
    auto zone = run(fetchZone(io.get_executor(), folder.path(), settings));
    ASSERT_FALSE(zone.has_value());
    // With position 0, rfind matches only at the very start, so this is a prefix check and the
    // text may go on after it.
    EXPECT_EQ(zone.error().message().rfind(c.message, 0), 0u) << zone.error().message();
  }
}

TEST_F(FetchZone, FallsBackOnlyFromTheBuiltInPrimary) {
  ZoneListServer fallback{io.get_executor(), &authority};
  plain.answer("/v1/zone", {503, {}, "down for maintenance", false});
  fallback.answer("/v1/zone", signedList(kFallbackList));
  settings.listURL = plain.url("/v1/zone");
  settings.fallbackURL = fallback.url("/v1/zone");

  // The fallback is used only when the list URL equals the primary URL, so this lets the plain
  // server pass for the built-in one.
  settings.primaryURL = settings.listURL;
  auto rescued = run(fetchZone(io.get_executor(), folder.path(), settings));
  ASSERT_TRUE(rescued.has_value()) << rescued.error().message();
  EXPECT_EQ(rescued->Gateways, std::vector<std::string>{"gw2.example"});

  // 500 here against 503 from the primary shows whose error is reported when both fail: the
  // primary's.
  fallback.answer("/v1/zone", {500, {}, "", false});
  auto bothDown = run(fetchZone(io.get_executor(), folder.path(), settings));
  ASSERT_FALSE(bothDown.has_value());
  EXPECT_EQ(bothDown.error().message(), "the list of domains answered 503");
  EXPECT_EQ(fallback.requests().size(), 2u);

  settings.primaryURL = "https://list.quillmere.net/v1/zone";
  auto configured = run(fetchZone(io.get_executor(), folder.path(), settings));
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error().message(), "the list of domains answered 503");
  // Still two, from the rescue and the double failure: with a list URL that is not the primary,
  // the fallback was not asked.
  EXPECT_EQ(fallback.requests().size(), 2u);
}

TEST_F(FetchZone, ReadsItsSettingsFromTheEnvironment) {
  test::setVariable("QIL_TUNNEL_ZONE_URL", "");
  test::setVariable("QIL_TUNNEL_ZONE_KEYS", std::nullopt);
  const auto defaults = ZoneSettings::fromEnvironment();
  EXPECT_EQ(defaults.listURL, "https://list.quillmere.net/v1/zone");
  EXPECT_EQ(defaults.listURL, defaults.primaryURL);
  EXPECT_EQ(defaults.fallbackURL, "https://list-fallback.quillmere.net/v1/zone");
  // Two commas separate three keys.
  EXPECT_EQ(std::count(defaults.listKeys.begin(), defaults.listKeys.end(), ','), 2);
  EXPECT_EQ(defaults.timeout, 20s);
  EXPECT_EQ(defaults.roots, nullptr);

  test::setVariable("QIL_TUNNEL_ZONE_URL", "http://127.0.0.1:1/zone");
  test::setVariable("QIL_TUNNEL_ZONE_KEYS", ",key");
  const auto configured = ZoneSettings::fromEnvironment();
  // Cleared before the checks, so the values do not reach tests that run later in this process.
  test::setVariable("QIL_TUNNEL_ZONE_URL", std::nullopt);
  test::setVariable("QIL_TUNNEL_ZONE_KEYS", std::nullopt);
  EXPECT_EQ(configured.listURL, "http://127.0.0.1:1/zone");
  // The leading comma is still there: the setting is passed on as given, not tidied up.
  EXPECT_EQ(configured.listKeys, ",key");
  EXPECT_EQ(configured.primaryURL, defaults.primaryURL);
}

// The answer's body, as a real HTTP/2 client in its own process sees it: nghttp, or where Wine can't start it,
// libcurl on a thread of its own.
std::string askOverHttp2(const std::string& url) {
  std::string body;
#ifdef _WIN32
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Speaks HTTP/2 from the first byte, since the test server offers neither TLS nor an upgrade
  // from HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 5L);
  // The plus sign turns the lambda into a plain function pointer, which a variadic call needs.
  // libcurl passes 1 as the element size, so the third argument is the byte count; returning it
  // says that everything was taken.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t, std::size_t size, void* sink) {
    static_cast<std::string*>(sink)->append(data, size);
    return size;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // On failure the error text takes the body's place, so the caller's comparison fails and shows
  // the reason.
  if (const CURLcode code = curl_easy_perform(easy); code != CURLE_OK) body = curl_easy_strerror(code);
  curl_easy_cleanup(easy);
#else
  // Error output is merged in, so a failure of nghttp shows up in the compared text.
  const std::string command = "nghttp -t 5 " + url + " 2>&1";
  if (FILE* output = ::popen(command.c_str(), "r")) {
    char chunk[256];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, output)) body.append(chunk, n);
    ::pclose(output);
  }
#endif
  return body;
}

// Answers every request with "alive".
class AliveHandler final : public http::Handler {
 public:
  Task<> serve(http::ResponseWriter& response, http::Request&) override {
    response.header().set("Content-Type", "text/plain");
    co_await response.write(asBytes("alive"));
  }
};

TEST_F(FetchZone, AHangingListServerLeavesLiveConnectionsServing) {
  plain.answer("/v1/zone", {200, {}, "", true});
  // Long enough for the HTTP/2 answer to arrive first, and short enough for the hanging fetch to
  // end the test soon.
  settings.timeout = 2s;

  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // The coroutine reaches its captures through this lambda object, so the lambda is a named local
  // that outlives it, not a temporary.
  auto serveOne = [&]() -> Task<> {
    auto [error, socket] = co_await acceptor.async_accept(useTask);
    if (error) co_return;
    TcpByteStream stream(std::move(socket));
    co_await http2::serve(stream, std::make_shared<AliveHandler>());
  };
  spawnLogged(io.get_executor(), serveOne(), "test HTTP/2 server");

  std::optional<Result<Zone>> fetched;
  // Not started through run(), which would wait for the fetch to end: the test needs it pending.
  asio::co_spawn(io, fetchZoneFrom(io.get_executor(), plain.url("/v1/zone"), folder.path(), settings),
                 [&](std::exception_ptr, Result<Zone> zone) { fetched.emplace(std::move(zone)); });
  while (plain.requests().empty()) io.run_one();

  // A real HTTP/2 client asks while the fetch hangs.
  std::atomic<bool> answered = false;
  std::string body;
  // askOverHttp2 blocks, while the server it asks runs on this thread's loop, so it needs a thread
  // of its own. The body is read only after join().
  std::thread client([&] {
    body = askOverHttp2("http://127.0.0.1:" + std::to_string(port) + "/status");
    answered = true;
  });
  while (!answered) io.run_one_for(10ms);
  client.join();
  EXPECT_EQ(body, "alive");
  // An empty result here proves that the two overlapped: the answer came while the fetch was still
  // waiting.
  EXPECT_FALSE(fetched.has_value()) << "the fetch ended before the HTTP/2 answer came";

  while (!fetched) io.run_one();
  // The list server never answers, so the fetch ends with an error once its timeout has passed.
  ASSERT_FALSE(fetched->has_value());
  acceptor.close();
}

}  // namespace
}  // namespace quill::zone
