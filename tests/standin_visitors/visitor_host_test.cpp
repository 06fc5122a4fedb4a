/*
 * Checks in a table that visitorHost lowers the case of an authority and drops a port and a
 * ".localhost" ending, but leaves "localhost" and ".localhost" whole and doesn't take the colons
 * of "::1" for a port.
 */
#include "standin/visitor_host.hpp"

#include <gtest/gtest.h>

namespace quill::standin {
namespace {

TEST(VisitorHost, TheDomainAVisitorAsksFor) {
  const struct {
    const char* authority;
    const char* host;
  } cases[] = {
      {"site.qil", "site.qil"},
      {"Site.QIL", "site.qil"},
      {"site.qil:8080", "site.qil"},
      {"site.qil.localhost", "site.qil"},
      {"SITE.qil.LocalHost:80", "site.qil"},
      {"localhost", "localhost"},
      {".localhost", ".localhost"},
      {"127.0.0.1:4000", "127.0.0.1"},
      {"[::1]:4000", "[::1]"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    EXPECT_EQ(visitorHost(c.authority), c.host);
  }
}

}  // namespace
}  // namespace quill::standin
