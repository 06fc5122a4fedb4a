#include "site/folder/redirect.hpp"

#include <gtest/gtest.h>

namespace quill::site {
namespace {

TEST(RedirectLocation, CleansAndEscapesSoTheAgentLandsOnThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/docs/", "/docs/"},
      {"/docs", "/docs"},
      {"/a/./b/../c/", "/a/c/"},
      {"/../", "/"},
      {"", "/"},
      {"//evil.example/", "/evil.example/"},
      {"/\\evil.example/", "/%5Cevil.example/"},
      {"/a b?c#d/", "/a%20b%3Fc%23d/"},
      {"/100%/", "/100%25/"},
      {"/caf\xC3\xA9/", "/caf%C3%A9/"},
      {"/<b>\"x\"/", "/%3Cb%3E%22x%22/"},
      {"/keep-._~!$&'()*+,;=:@/", "/keep-._~!$&'()*+,;=:@/"},
  };
  for (const auto& [path, location] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(redirectLocation(path), location);
  }
}

}  // namespace
}  // namespace quill::site
