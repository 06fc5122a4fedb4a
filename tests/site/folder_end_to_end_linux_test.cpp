// The folder server behind the program's real HTTP/2 server (the serve-target tool), asked by curl.
#include "support/app_process.hpp"
#include "support/descriptors.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace quill::site {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::size_t downloaded = 0;  // body bytes as curl counted them (with -I, the output file holds the headers)
};

// The child processes are given just these two variables, so other settings of the test run aren't
// handed to the tool or to curl.
std::map<std::string, std::string> environment() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/bin:/bin"}, {"TZ", "UTC"}};
}

// SetUp fills a site folder and starts the tool on it, curl() sends one request per call and
// parses the answer, and TearDown stops the tool. The link named out leads from the site to a
// second folder, and curl's output goes to scratch so that it doesn't land in the served folder.
class FolderEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves server null while TearDown still runs, which is why TearDown checks the
    // pointer.
    if (!fs::exists(tool)) GTEST_SKIP() << "build the serve-target tool first: " << tool;
    site.write("index.html", "<p>home</p>");
    site.write("docs/index.html", "<p>docs</p>");
    site.write(".git/config", "[core]");
    // The byte at offset i is 'a' + i % 26, and the size is 307200: past the 100000 asked for
    // below, short of the 900000.
    for (int i = 0; i < 300 * 1024; ++i) large += static_cast<char>('a' + i % 26);
    site.write("large.txt", large);
    fs::create_symlink(outside.path() / "secret.txt", site.path() / "out");
    outside.write("secret.txt", "secret");
    launch();
  }

  // Starts the tool on the folder; with a descriptor limit ("24:24"), under prlimit with that limit.
  void launch(const std::string& descriptorLimit = "") {
    // prlimit replaces itself with the tool, so the pid and the signals sent to it are the tool's
    // own in both cases.
    if (descriptorLimit.empty()) {
      server = std::make_unique<test::AppProcess>(tool, std::vector<std::string>{site.path().string()}, environment());
    } else {
      server = std::make_unique<test::AppProcess>(
          "/usr/bin/prlimit", std::vector<std::string>{"--nofile=" + descriptorLimit, tool, site.path().string()},
          environment());
    }
    // Waiting for the line end means that the port number is complete when the pattern reads it.
    ASSERT_TRUE(server->waitForOutput("\n", 10s)) << server->err();
    std::smatch match;
    const std::string out = server->out();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"))) << out;
    port = std::stoi(match[1].str());
    base = "http://127.0.0.1:" + match[1].str();
  }

  void TearDown() override {
    if (server) {
      server->sendSignal(SIGTERM);
      server->waitForExit(10s);
    }
  }

  CurlAnswer curl(std::vector<std::string> args, const std::string& path) {
    const auto headerFile = (scratch.path() / "headers").string();
    const auto bodyFile = (scratch.path() / "body").string();
    // curl may write no body file for an answer without a body, and a file left from the last call
    // would then be taken for this one's.
    fs::remove(headerFile);
    fs::remove(bodyFile);
    std::vector<std::string> all = {"-sS", "--http2-prior-knowledge", "-D", headerFile, "-o", bodyFile,
                                    "-w", "%{size_download}"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(base + path);
    test::AppProcess client("/usr/bin/curl", all, environment());
    EXPECT_TRUE(client.waitForExit(10s));
    // Without -f curl exits with 0 for a 404 or 405 too, so this checks the transfer, not the HTTP
    // status.
    EXPECT_EQ(client.status(), 0) << client.err();
    CurlAnswer answer;
    // The leading 0 makes empty output parse as 0 instead of throwing; "0307200" is still read as
    // decimal.
    answer.downloaded = std::stoul("0" + client.out());
    std::ifstream headers(headerFile, std::ios::binary);
    std::string line;
    while (std::getline(headers, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("HTTP/2 ")) {
        // For "HTTP/2 200 " the text after seven characters is "200 ", and stoi stops at the
        // space.
        answer.status = std::stoi(line.substr(7));
      } else if (const auto colon = line.find(": "); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        answer.headers[name] = line.substr(colon + 2);
      }
    }
    std::ifstream body(bodyFile, std::ios::binary);
    std::ostringstream bytes;
    bytes << body.rdbuf();
    answer.body = bytes.str();
    return answer;
  }

  const std::string tool = std::string(QUILL_BUILD_DIR) + "/tools/serve-target";
  test::TempFolder site;
  test::TempFolder outside;
  test::TempFolder scratch;
  std::string large;
  std::unique_ptr<test::AppProcess> server;
  int port = 0;
  std::string base;
};

TEST_F(FolderEndToEnd, ServesTheFolderToARealClient) {
  auto home = curl({}, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>home</p>");
  EXPECT_EQ(home.headers["content-type"], "text/html; charset=utf-8");

  // The redirect adds the slash and drops the query.
  auto folder = curl({}, "/docs?x=1");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.headers["location"], "/docs/");

  auto whole = curl({}, "/large.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-length"], std::to_string(large.size()));
  // Comparing outside EXPECT_EQ keeps a mismatch from printing two texts of about 300 KB.
  EXPECT_TRUE(whole.body == large);

  auto head = curl({"-I"}, "/large.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(large.size()));
  EXPECT_EQ(head.headers["accept-ranges"], "bytes");
  EXPECT_EQ(head.downloaded, 0u);

  auto range = curl({"-r", "0-9"}, "/large.txt");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, large.substr(0, 10));
  EXPECT_EQ(range.headers["content-range"], "bytes 0-9/" + std::to_string(large.size()));

  auto several = curl({"-r", "0-1,100000-100001"}, "/large.txt");
  EXPECT_EQ(several.status, 206);
  EXPECT_TRUE(several.headers["content-type"].starts_with("multipart/byteranges; boundary="));
  // The length covers the boundaries and part headers as well as the 4 bytes asked for.
  EXPECT_EQ(several.headers["content-length"], std::to_string(several.body.size()));

  auto beyond = curl({"-r", "900000-"}, "/large.txt");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["content-range"], "bytes */" + std::to_string(large.size()));

  // Sending back the time the server gave marks the client's copy as current.
  auto unchanged = curl({"-H", "If-Modified-Since: " + whole.headers["last-modified"]}, "/large.txt");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());

  auto hidden = curl({}, "/.git/config");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "404 page not found\n");

  EXPECT_EQ(curl({}, "/out").status, 404);

  // No body: curl takes the server's early stop of an unread upload (a reset without error) for a failure.
  auto post = curl({"-X", "POST"}, "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Only GET and HEAD.\n");

  // The log is read after the exit, when no more lines can come.
  server->sendSignal(SIGTERM);
  ASSERT_TRUE(server->waitForExit(10s));
  const std::string log = server->err();
  for (const char* line : {"GET / 200\n", "GET /docs?x=1 301\n", "GET /large.txt 200\n", "HEAD /large.txt 200\n",
                           "GET /large.txt 206\n", "GET /large.txt 416\n", "GET /large.txt 304\n",
                           "GET /.git/config 404\n", "GET /out 404\n", "POST / 405\n"}) {
    SCOPED_TRACE(line);
    // The characters . ? / are escaped, since a bare ? would make the s of docs optional and not
    // match the question mark itself. The digits in front match a time such as 12:34:56.
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)\\d\\d:\\d\\d:\\d\\d " +
                                                  std::regex_replace(line, std::regex("[.?/]"), "\\$&"))))
        << log;
  }
  // The tool has already ended, so TearDown is left with nothing to signal.
  server.reset();
}

// The number of descriptors process `pid` holds.
std::size_t openDescriptors(pid_t pid) {
  // With the error code, a process that is gone counts as 0 instead of throwing.
  std::error_code error;
  fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? 0 : static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

TEST_F(FolderEndToEnd, OutOfDescriptorsTheToolPausesAcceptingAndServesOnceSomeAreFree) {
  if (!test::starvationTestable()) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  server->sendSignal(SIGTERM);
  ASSERT_TRUE(server->waitForExit(10s));
  launch("24:24");

  // More connections than the tool has descriptors for: it takes what it can and fails on the rest.
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a connection in the listen queue before the tool accepts it, so
    // connects can succeed beyond what the tool has descriptors for.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    held.push_back(fd);
  }
  const pid_t pid = server->pid();
  // Holding 24 shows that the tool has reached its limit, so a further accept has to fail.
  EXPECT_TRUE(server->waitUntil([pid] { return openDescriptors(pid) >= 24; }, 10s));
  for (int fd : held) ::close(fd);

  // If accepting never resumed, curl would give up after 5 s and the check of its exit status
  // would fail.
  auto home = curl({"--max-time", "5"}, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>home</p>");
}

}  // namespace
}  // namespace quill::site
