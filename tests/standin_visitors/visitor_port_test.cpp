// Visitors with real clients (curl over HTTP/1.1, nghttp and h2load over HTTP/2) reach the program's site through
// the visitor port and a tunnel session, and what they get back is the program's answer.
#include "visitor_chain.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace quill::test {
namespace {

// The shell's `command -v` exits with 0 if it finds the program. The name goes in unquoted, so it
// must be a plain word.
bool installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One real client: its command line for a GET that shows the answer's heads, or only its body, and for a POST
// of a file (the answer's body on standard output in both).
struct Client {
  const char* name;
  const char* showing;  // before the URL: the heads (and frames) on standard output with the body
  const char* bodyOnly;
  const char* hostOption;  // followed by the host and a closing quote
  const char* postOption;  // followed by the file's path
};

// The host options open a single quote that commandLine closes, and the post options end exactly
// where the file's path must follow.
const Client kClients[] = {
    {"curl", "curl -sS -i --http1.1", "curl -sS --http1.1", "-H 'Host: ", "--data-binary @"},
    {"nghttp", "nghttp -v", "nghttp", "-H ':authority: ", "-d "},
};

// Gives, for example, nghttp -v -H ':authority: site.qil' and then the quoted URL. Host and URL
// land inside single quotes, so neither may contain one; `more` goes in as it is.
std::string commandLine(const char* start, const Client& client, const std::string& host, const std::string& url,
                        const std::string& more = "") {
  return std::string(start) + " " + client.hostOption + host + "' " + more + " '" + url + "'";
}

// Each test runs once per client with a chain of its own, so a reset stream in one can't disturb
// the next.
class VisitorPortTest : public ::testing::TestWithParam<Client> {
 protected:
  void SetUp() override {
    if (!installed(GetParam().name)) GTEST_SKIP() << GetParam().name << " is not installed";
  }
  CommandResult get(const std::string& path, const std::string& host = "site.qil") {
    // The command is a task on the chain's loop, so the servers can answer while the client waits;
    // a blocking call here would stall both.
    return chain.command(commandLine(GetParam().showing, GetParam(), host, chain.url(path)));
  }
  VisitorChain chain;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_P(VisitorPortTest, TheProgramSeesTheDomainOverHttps) {
  // Capitals, the ".localhost" ending and the port must all be gone when the site sees the host,
  // and the scheme reads https although the visitor came over plain HTTP.
  auto result = get("/fields?x=1", "Site.QIL.localhost:8080");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find(":method: GET\n:scheme: https\n:authority: site.qil\n:path: /fields?x=1\n"),
            std::string::npos)
      << result.output;
}

TEST_P(VisitorPortTest, NoRouteIsABadGateway) {
  // routeFor gives this host no session, so the request can't reach the site.
  auto result = get("/fields", "nowhere.qil");
  EXPECT_NE(result.output.find(GetParam().name == std::string("curl") ? "HTTP/1.1 502 Bad Gateway" : ":status: 502"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("no live tunnel for nowhere.qil\n"), std::string::npos) << result.output;
}

TEST_P(VisitorPortTest, TenMebibytesPostedComeBackWhole) {
  TempFolder folder;
  std::string body(10 * 1024 * 1024, '\0');
  // The fixed seed repeats the same bytes on each run, and random content makes a lost or swapped
  // piece show.
  std::mt19937 random(7);
  for (auto& c : body) c = static_cast<char>(random());
  auto file = folder.write("upload", body);
  auto out = folder.path() / "answer";
  auto result = chain.command(commandLine(GetParam().bodyOnly, GetParam(), "site.qil", chain.url("/echo"),
                                          GetParam().postOption + file.string()) +
                              " > " + out.string());
  EXPECT_EQ(result.status, 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 10 MiB strings on a mismatch.
  EXPECT_TRUE(readFile(out) == body) << "the echo differs from what was sent";
}

TEST_P(VisitorPortTest, ALargeDownloadArrivesWhole) {
  constexpr std::uint64_t kSize = 48 * 1024 * 1024;
  TempFolder folder;
  auto out = folder.path() / "download";
  auto result = chain.command(commandLine(GetParam().bodyOnly, GetParam(), "site.qil",
                                          chain.url("/large?bytes=" + std::to_string(kSize))) +
                              " > " + out.string());
  EXPECT_EQ(result.status, 0);
  const std::string got = readFile(out);
  // An ASSERT, since the loop below indexes up to kSize and would run past the end of a shorter
  // file.
  ASSERT_EQ(got.size(), kSize);
  for (std::uint64_t i = 0; i < kSize; ++i) {
    // The cast is needed where char is signed: a byte of 200 would read as -56 and never match.
    // FAIL leaves the test at the first difference.
    if (static_cast<std::uint8_t>(got[i]) != patternByte(i)) FAIL() << "byte " << i << " differs";
  }
}

TEST_P(VisitorPortTest, InterimAnswersAndTrailersPassOn) {
  auto early = get("/early");
  auto trailers = get("/trailers");
  if (GetParam().name == std::string("curl")) {
    // curl prints plain heads, so the whole sequence can be matched in one string; nghttp mixes in
    // its frame log, so only the statuses are looked for.
    EXPECT_NE(early.output.find("HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK"),
              std::string::npos)
        << early.output;
  } else {
    EXPECT_NE(early.output.find(":status: 103"), std::string::npos) << early.output;
    EXPECT_NE(early.output.find(":status: 200"), std::string::npos) << early.output;
  }
  EXPECT_NE(early.output.find("after hints\n"), std::string::npos) << early.output;
  EXPECT_NE(trailers.output.find("x-checksum: 42"), std::string::npos) << trailers.output;
}

TEST_P(VisitorPortTest, AResetStreamCutsTheAnswerOffAndTheTunnelGoesOn) {
  auto reset = get("/reset");
  if (GetParam().name == std::string("curl")) {
    // HTTP/1.1 has no stream reset, so the cut shows as a failed exit of curl, while nghttp logs
    // the reset frame itself.
    EXPECT_NE(reset.status, 0) << reset.output;
  } else {
    EXPECT_NE(reset.output.find("recv RST_STREAM"), std::string::npos) << reset.output;
  }
  EXPECT_TRUE(chain.session().alive());
  auto after = get("/fields");
  EXPECT_EQ(after.status, 0);
  EXPECT_NE(after.output.find(":authority: site.qil"), std::string::npos) << after.output;
}

INSTANTIATE_TEST_SUITE_P(Clients, VisitorPortTest, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VisitorPortWithCurl, FieldsOfTheVisitorsConnectionStayBehind) {
  if (!installed("curl")) GTEST_SKIP() << "curl is not installed";
  VisitorChain chain;
  // Connection names X-Hop, which makes that field belong to this connection alone. X-Kept isn't
  // named and must reach the site.
  auto result = chain.command("curl -sS --http1.1 -H 'Host: site.qil' -H 'Connection: keep-alive, X-Hop' "
                              "-H 'X-Hop: 1' -H 'Keep-Alive: timeout=5' -H 'TE: gzip' -H 'X-Kept: yes' '" +
                              chain.url("/fields") + "'");
  EXPECT_NE(result.output.find("x-kept: yes\n"), std::string::npos) << result.output;
  // The newline put before each name ties it to the start of a line, so "host" can't match inside
  // a value.
  for (const char* gone : {"x-hop", "keep-alive", "connection", "host", "te:"}) {
    EXPECT_EQ(result.output.find(std::string("\n") + gone), std::string::npos) << gone << "\n" << result.output;
  }
}

TEST(VisitorPortWithCurl, AVisitorWhoLeavesCancelsTheProgramsAnswer) {
  if (!installed("curl")) GTEST_SKIP() << "curl is not installed";
  VisitorChain chain;
  // head leaves after 1,000,000 bytes, curl then fails to write to the pipe and hangs up, and this
  // has to travel back through the tunnel until the site's write fails.
  chain.command("curl -sS --http1.1 '" + chain.url("/endless") + "' | head -c 1000000 > /dev/null");
  chain.run([&]() -> Task<> {
    // Waits at most 400 times 10 ms, about 4 seconds, and stops as soon as the site has noted its
    // failed write.
    for (int i = 0; i < 400 && !chain.site->endlessStop; ++i) co_await sleepFor(10ms);
  }());
  EXPECT_TRUE(chain.site->endlessStop.has_value()) << "the program kept writing for a visitor who had left";
  EXPECT_TRUE(chain.session().alive());
}

TEST(VisitorPortWithH2load, ManyConcurrentRequestsOfBothProtocols) {
  if (!installed("h2load")) GTEST_SKIP() << "h2load is not installed";
  VisitorChain chain;
  // Four connections with up to 50 streams each put as many as 200 requests on the one session at
  // once.
  auto http2 = chain.command("h2load -n 2000 -c 4 -m 50 '" + chain.url("/fields") + "'");
  EXPECT_NE(http2.output.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << http2.output;
  EXPECT_NE(http2.output.find("status codes: 2000 2xx"), std::string::npos) << http2.output;
  auto http1 = chain.command("h2load --h1 -n 400 -c 4 '" + chain.url("/fields") + "'");
  EXPECT_NE(http1.output.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << http1.output;
}

}  // namespace
}  // namespace quill::test
