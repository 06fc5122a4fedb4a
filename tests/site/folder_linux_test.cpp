#include "site/folder/folder.hpp"

#include "http/http_date.hpp"
#include "site/target.hpp"
#include "support/descriptors.hpp"
#include "support/site_exchange.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>

namespace quill::site {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string kDigits = "0123456789abcdefghij";

class FolderTest : public testing::Test {
 protected:
  FolderTest() {
    outside.write("secret.txt", "secret");
    site.write("index.html", "<p>home</p>");
    site.write("b", "bee");
    site.write(".git/config", "[core]");
    site.write("a/.env", "TOKEN=1");
    site.write("docs/index.html", "<p>docs</p>");
    site.write("docs/page.txt", "page");
    site.write("digits.txt", kDigits);
    site.write("noext", "  <html><body>x</body></html>");
    site.write("blob", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
    site.write("loop/index.html/index.html", "deep");
    fs::create_directories(site.path() / "caf\xC3\xA9");
    fs::create_directories(site.path() / "q?x #y");
    fs::create_symlink("docs/page.txt", site.path() / "inside-link");
    fs::create_symlink(outside.path() / "secret.txt", site.path() / "outside-link");
    fs::create_symlink(fs::relative(outside.path(), site.path()), site.path() / "outside-folder");
    ::mkfifo((site.path() / "pipe").c_str(), 0600);
    fs::last_write_time(site.path() / "digits.txt", fileTime(modified + milliseconds(500)));
    auto root = platform::ConfinedFolder::open(site.path().string());
    EXPECT_TRUE(root.has_value());
    folder = std::make_shared<Folder>(std::move(*root));
  }

  static fs::file_time_type fileTime(system_clock::time_point time) {
    return fs::file_time_type::clock::now() + duration_cast<fs::file_time_type::duration>(time - system_clock::now());
  }

  test::RecordingWriter visit(std::string method, std::string target, http::Headers headers = {},
                              std::function<void(test::RecordingWriter&, test::TestRequest&)> prepare = {}) {
    test::TestRequest request(io.get_executor(), std::move(method), std::move(target), std::move(headers));
    test::RecordingWriter writer(io.get_executor());
    writer.stream = request.cancellation();
    if (prepare) prepare(writer, request);
    test::serveOnce(io, *folder, request, writer);
    return writer;
  }

  static http::Headers headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
    http::Headers out;
    for (const auto& [name, value] : fields) out.add(name, value);
    return out;
  }

  asio::io_context io;
  test::TempFolder outside;
  test::TempFolder site;
  const sys_seconds modified = sys_days(year(2024) / May / 1) + hours(12);
  std::shared_ptr<Folder> folder;
};

TEST_F(FolderTest, AnswersPathsAsAFolderServerShould) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string type;
    std::string location;
  };
  const std::string notFound = "404 page not found\n";
  const Case cases[] = {
      {"GET", "/", 200, "<p>home</p>", "text/html; charset=utf-8", ""},
      {"GET", "/index.html", 200, "<p>home</p>", "text/html; charset=utf-8", ""},
      {"GET", "/docs", 301, "<a href=\"/docs/\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8", "/docs/"},
      {"GET", "/docs?x=1", 301, "<a href=\"/docs/\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8", "/docs/"},
      {"HEAD", "/docs", 301, "", "text/html; charset=utf-8", "/docs/"},
      {"GET", "/docs/", 200, "<p>docs</p>", "text/html; charset=utf-8", ""},
      {"GET", "/docs/page.txt?x=1", 200, "page", "text/plain; charset=utf-8", ""},
      {"GET", "/caf%C3%A9", 301, "<a href=\"/caf%C3%A9/\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8",
       "/caf%C3%A9/"},
      {"GET", "/q%3Fx%20%23y", 301, "<a href=\"/q%3Fx%20%23y/\">Moved Permanently</a>.\n\n",
       "text/html; charset=utf-8", "/q%3Fx%20%23y/"},
      // A folder named index.html: the redirect goes through it instead of back to the same place.
      {"GET", "/loop/", 301, "<a href=\"/loop/index.html/\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8",
       "/loop/index.html/"},
      {"GET", "/loop/index.html/", 200, "deep", "text/html; charset=utf-8", ""},
      {"GET", "/inside-link", 200, "page", "text/plain; charset=utf-8", ""},
      {"GET", "/noext", 200, "  <html><body>x</body></html>", "text/html; charset=utf-8", ""},
      {"GET", "/blob", 200, std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "application/octet-stream", ""},
      // Dot segments, refused before any lookup: each of these names something that exists.
      {"GET", "/.git/config", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/a/.env", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/a/../b", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/%2e%2e/b", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/.", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/docs/./page.txt", 404, notFound, "text/plain; charset=utf-8", ""},
      // Ways out of the folder and things that are no files.
      {"GET", "/outside-link", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/outside-folder/secret.txt", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "//b", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/index.html%00.png", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/pipe", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/missing.html", 404, notFound, "text/plain; charset=utf-8", ""},
      {"GET", "/index.html/", 404, notFound, "text/plain; charset=utf-8", ""},
      {"HEAD", "/missing.html", 404, "", "text/plain; charset=utf-8", ""},
      {"POST", "/", 405, "Only GET and HEAD.\n", "text/plain; charset=utf-8", ""},
      {"get", "/", 405, "Only GET and HEAD.\n", "text/plain; charset=utf-8", ""},
      {"DELETE", "/missing", 405, "Only GET and HEAD.\n", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = visit(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_FALSE(answer.aborted);
    EXPECT_EQ(answer.sentHeaders.get("Content-Type").value_or(""), c.type);
    EXPECT_EQ(answer.sentHeaders.get("Location").value_or(""), c.location);
    EXPECT_FALSE(answer.sentHeaders.has("Allow"));
    if (c.status >= 400) {
      EXPECT_EQ(answer.sentHeaders.get("X-Content-Type-Options").value_or(""), "nosniff");
    }
    if (c.method == "GET") {
      EXPECT_EQ(answer.sentHeaders.get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(FolderTest, SendsFileHeadersAndHeadSendsThemAlone) {
  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const auto answer = visit(method, "/digits.txt");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, method == "GET" ? kDigits : "");
    EXPECT_EQ(answer.sentHeaders.get("Content-Length"), "20");
    EXPECT_EQ(answer.sentHeaders.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(answer.sentHeaders.get("Last-Modified"), "Wed, 01 May 2024 12:00:00 GMT");
    EXPECT_EQ(answer.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(FolderTest, AnswersConditionalRequests) {
  const std::string same = "Wed, 01 May 2024 12:00:00 GMT";
  const std::string earlier = "Wed, 01 May 2024 11:59:59 GMT";
  const std::string later = "Wednesday, 01-May-24 12:00:01 GMT";
  struct Case {
    std::string method;
    http::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"GET", headers({{"If-Modified-Since", same}}), 304},
      {"GET", headers({{"If-Modified-Since", later}}), 304},
      {"HEAD", headers({{"If-Modified-Since", same}}), 304},
      {"GET", headers({{"If-Modified-Since", earlier}}), 200},
      {"GET", headers({{"If-Modified-Since", "yesterday"}}), 200},
      {"GET", headers({{"If-Unmodified-Since", earlier}}), 412},
      {"GET", headers({{"If-Unmodified-Since", same}}), 200},
      {"GET", headers({{"If-None-Match", "*"}}), 304},
      {"GET", headers({{"If-None-Match", "\"abc\", W/\"def\""}}), 200},
      // If-None-Match decides alone when present.
      {"GET", headers({{"If-None-Match", "\"abc\""}, {"If-Modified-Since", same}}), 200},
      {"GET", headers({{"If-Match", "*"}}), 200},
      {"GET", headers({{"If-Match", "\"abc\""}}), 412},
      // If-Match decides before If-Unmodified-Since.
      {"GET", headers({{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}), 200},
      {"GET", headers({{"If-Match", "\"abc\""}, {"If-None-Match", "*"}}), 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers.begin()->name + ": " + c.headers.begin()->value);
    const auto answer = visit(c.method, "/digits.txt", c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.sentHeaders.get("Last-Modified"), same);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.method == "GET" ? kDigits : "");
    } else {
      EXPECT_EQ(answer.body, "");
      EXPECT_FALSE(answer.sentHeaders.has("Content-Type"));
      EXPECT_FALSE(answer.sentHeaders.has("Content-Length"));
    }
  }
}

// A time point holds the years 1678 to 2261 only: a file dated later has no Last-Modified, and no date condition
// holds or fails against it, rather than a date that overflowed into another century.
TEST_F(FolderTest, AFileDatedBeyondTheClocksYearsHasNoModificationTime) {
  constexpr std::int64_t k2300 = 10413792000;  // 2300-01-01T00:00:00Z
  site.write("dated.txt", kDigits);
  const timespec times[2] = {{k2300, 0}, {k2300, 0}};
  struct stat status {};
  if (::utimensat(AT_FDCWD, (site.path() / "dated.txt").c_str(), times, 0) != 0 ||
      ::stat((site.path() / "dated.txt").c_str(), &status) != 0 || status.st_mtim.tv_sec != k2300) {
    GTEST_SKIP() << "this file system cannot date a file in 2300";
  }
  for (const auto& [name, value] : {std::pair{"If-Modified-Since", "Sat, 01 Jan 2400 00:00:00 GMT"},
                                    std::pair{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}) {
    SCOPED_TRACE(name);
    const auto answer = visit("GET", "/dated.txt", headers({{name, value}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kDigits);
    EXPECT_FALSE(answer.sentHeaders.has("Last-Modified")) << *answer.sentHeaders.get("Last-Modified");
  }
}

TEST_F(FolderTest, AnswersSingleRanges) {
  struct Case {
    std::string method;
    http::Headers headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  const std::string same = "Wed, 01 May 2024 12:00:00 GMT";
  const Case cases[] = {
      {"GET", headers({{"Range", "bytes=0-9"}}), 206, "0123456789", "bytes 0-9/20"},
      {"GET", headers({{"Range", "bytes=-5"}}), 206, "fghij", "bytes 15-19/20"},
      {"GET", headers({{"Range", "bytes=18-100"}}), 206, "ij", "bytes 18-19/20"},
      {"HEAD", headers({{"Range", "bytes=0-9"}}), 206, "", "bytes 0-9/20"},
      {"GET", headers({{"Range", "bytes=0-9"}, {"If-Range", same}}), 206, "0123456789", "bytes 0-9/20"},
      // If-Range that does not match the file asks for all of it.
      {"GET", headers({{"Range", "bytes=0-9"}, {"If-Range", "Wed, 01 May 2024 11:00:00 GMT"}}), 200, kDigits, ""},
      {"GET", headers({{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}}), 200, kDigits, ""},
      {"GET", headers({{"Range", "bytes=0-1,0-"}}), 200, kDigits, ""},
      {"GET", headers({{"Range", "bytes=30-"}}), 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"GET", headers({{"Range", "bytes=9-3"}}), 416, "invalid range\n", "bytes */20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::string(c.headers.get("Range").value_or("")));
    const auto answer = visit(c.method, "/digits.txt", c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.sentHeaders.get("Content-Range").value_or(""), c.contentRange);
    if (c.status == 206) {
      EXPECT_EQ(answer.sentHeaders.get("Content-Length"), std::to_string(c.method == "HEAD" ? 10 : c.body.size()));
    }
    if (c.status == 416) {
      EXPECT_EQ(answer.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(FolderTest, SendsSeveralRangesAsOneMultipartBody) {
  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const auto answer = visit(method, "/digits.txt", headers({{"Range", "bytes=0-1, 5-6,-2"}}));
    EXPECT_EQ(answer.status, 206);
    const std::string type(answer.sentHeaders.get("Content-Type").value_or(""));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                                 "\r\n--" + boundary +
                                 "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
                                 "\r\n--" + boundary +
                                 "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nij"
                                 "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(answer.body, method == "GET" ? expected : "");
    EXPECT_EQ(answer.sentHeaders.get("Content-Length"), std::to_string(expected.size()));
    EXPECT_FALSE(answer.sentHeaders.has("Content-Range"));
  }
  const auto first = visit("GET", "/digits.txt", headers({{"Range", "bytes=0-1,5-6"}}));
  const auto second = visit("GET", "/digits.txt", headers({{"Range", "bytes=0-1,5-6"}}));
  EXPECT_NE(first.sentHeaders.get("Content-Type"), second.sentHeaders.get("Content-Type"));
}

TEST_F(FolderTest, StreamsLargeFilesInBoundedPieces) {
  std::string content(1024 * 1024 + 7, '\0');
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  site.write("large.bin", content);
  const auto answer = visit("GET", "/large.bin");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.sentHeaders.get("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(answer.body == content);
  EXPECT_LE(answer.largestWrite, 64u * 1024);
  EXPECT_GE(answer.writes, 17);

  const auto ranged = visit("GET", "/large.bin", headers({{"Range", "bytes=100000-300000"}}));
  EXPECT_EQ(ranged.status, 206);
  EXPECT_TRUE(ranged.body == content.substr(100000, 200001));
  EXPECT_LE(ranged.largestWrite, 64u * 1024);
}

TEST_F(FolderTest, AbortsRatherThanEndAShortAnswer) {
  site.write("large.bin", std::string(300000, 'x'));
  const auto gone = visit("GET", "/large.bin", {}, [](auto& writer, auto&) { writer.failAfter = 100000; });
  EXPECT_TRUE(gone.aborted);

  const auto reset = visit("GET", "/large.bin", {}, [](auto& writer, auto& request) {
    writer.onWrite = [&request] { request.cancellation()->cancel(); };
  });
  EXPECT_TRUE(reset.aborted);
  EXPECT_LE(reset.writes, 1);

  // The file shrinks after its length went out.
  const auto path = site.path() / "large.bin";
  const auto shrunk = visit("GET", "/large.bin", {}, [path](auto& writer, auto&) {
    writer.onWrite = [path] { fs::resize_file(path, 10); };
  });
  EXPECT_EQ(shrunk.sentHeaders.get("Content-Length"), "300000");
  EXPECT_TRUE(shrunk.aborted);
}

TEST_F(FolderTest, OutOfDescriptorsAVisitGetsItsErrorAnswerAndTheNextIsServed) {
  if (!test::starvationTestable()) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  // A first visit while there are descriptors, as in a running program (the loop's reactor is made lazily).
  // A file the cache keeps needs no descriptor to be served again; one looked up anew does.
  const auto cached = folder;
  auto root = platform::ConfinedFolder::open(site.path().string());
  ASSERT_TRUE(root.has_value());
  const auto uncached = std::make_shared<Folder>(std::move(*root), nullptr);
  struct Case {
    std::shared_ptr<Folder> server;
    std::string visitedFirst;
    int starvedStatus;
  };
  for (const auto& c : {Case{uncached, "/b", 404}, Case{cached, "/digits.txt", 404}, Case{cached, "/b", 200}}) {
    SCOPED_TRACE(c.visitedFirst + (c.server == cached ? " with the cache" : " without it"));
    folder = c.server;
    EXPECT_EQ(visit("GET", c.visitedFirst).status, 200);
    {
      test::NoFreeDescriptors none;
      const auto answer = visit("GET", "/b");
      EXPECT_EQ(answer.status, c.starvedStatus);
      EXPECT_EQ(answer.body, c.starvedStatus == 404 ? "404 page not found\n" : "bee");
    }
    const auto answer = visit("GET", "/b");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "bee");
  }
}

TEST_F(FolderTest, AnAnswerThatBrokeOffIsStillAVisitWithItsStatus) {
  site.write("large.bin", std::string(300000, 'x'));
  const auto handler = logged(folder);
  struct Case {
    std::string name;
    std::string target;
    std::function<void(test::RecordingWriter&, test::TestRequest&)> prepare;
    std::string line;
  };
  const auto path = site.path() / "large.bin";
  const Case cases[] = {
      {"the visitor stops taking the body", "/large.bin",
       [](auto& writer, auto&) { writer.failAfter = 100000; }, "GET /large.bin 200\n"},
      {"the visitor resets the stream", "/large.bin",
       [](auto& writer, auto& request) { writer.onWrite = [&request] { request.cancellation()->cancel(); }; },
       "GET /large.bin 200\n"},
      {"the file shrinks", "/large.bin",
       [path](auto& writer, auto&) { writer.onWrite = [path] { fs::resize_file(path, 10); }; },
       "GET /large.bin 200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.write("large.bin", std::string(300000, 'x'));
    test::TestRequest request(io.get_executor(), "GET", c.target);
    test::RecordingWriter writer(io.get_executor());
    writer.stream = request.cancellation();
    c.prepare(writer, request);
    testing::internal::CaptureStderr();
    test::serveOnce(io, *handler, request, writer);
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(writer.aborted);
    EXPECT_FALSE(writer.abandoned);
    // The line comes after any line about the file, and is the last.
    EXPECT_TRUE(log.ends_with(c.line)) << log;
  }
}

TEST(DotSegments, AreFoundAtAnyDepth) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},       {"a/b.c", false}, {"a/b./c", false}, {"a//b", false}, {".", true},
      {"..", true},      {".a", true},     {"a/.b", true},    {"a/../b", true}, {"a/b/.", true},
      {"a\\.b", false},  // not a separator here
  };
  for (const auto& [path, dotted] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(hasDotSegment(path), dotted);
  }
}

}  // namespace
}  // namespace quill::site
