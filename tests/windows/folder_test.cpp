// The folder server on Windows, where the backslash separates names too.
#include "site/folder/folder.hpp"

#include <gtest/gtest.h>

#include "support/site_exchange.hpp"
#include "support/temp_folder.hpp"

namespace quill::site {
namespace {

// Serves a small folder tree and checks the status for request paths that hold backslashes, device
// names or stream names. The tree and the loop are shared, while each path gets its own request
// and writer.
TEST(WindowsFolder, BackslashesSeparateNamesForTheHiddenNameRuleToo) {
  asio::io_context io;
  test::TempFolder site;
  site.write("b", "bee");
  site.write("docs/page.txt", "page");
  site.write("x/.git/config", "[core]");
  auto root = platform::ConfinedFolder::open(site.path().string());
  ASSERT_TRUE(root.has_value());
  Folder folder(std::move(*root));

  // %5C decodes to a backslash. The .git/config file does exist, so its 404 comes from the hidden
  // name, not from a missing file.
  const std::pair<const char*, int> cases[] = {
      {"/docs%5Cpage.txt", 200},        {"/a%5C..%5Cb", 404},     {"/x%5C.git%5Cconfig", 404},
      {"/docs%5C..%5C..%5Cb", 404},     {"/%5C%5Cserver%5Cshare", 404}, {"/C:%5Cb", 404},
      {"/b:stream", 404},               {"/NUL", 404},            {"/b.", 404},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    test::TestRequest request(io.get_executor(), "GET", target);
    test::RecordingWriter writer(io.get_executor());
    writer.stream = request.cancellation();
    test::serveOnce(io, folder, request, writer);
    EXPECT_EQ(writer.status, status);
  }
  // A name that merely begins with a dot counts, not only "." and "..".
  EXPECT_TRUE(hasDotSegment("a\\.b"));
  EXPECT_TRUE(hasDotSegment("a\\..\\b"));
}

}  // namespace
}  // namespace quill::site
