/*
 * Checks how a proxy is picked for a URL, first as a pure function of its settings and then from
 * the process environment. `chooseProxy` gets the HTTP proxy, the HTTPS proxy and the exemption
 * list as arguments, and an empty result means a direct connection. The second test changes real
 * environment variables, so its steps depend on their order and it has to clear them at the end.
 */
#include "httpclient/proxy_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/environment.hpp"

namespace quill::httpclient {
namespace {

TEST(ProxyEnvironmentTest, ChoosesByScheme_ExemptsLoopbackAndNoProxyEntries) {
  struct Case {
    const char* url;
    const char* noProxy;
    const char* expected;
  };
  // A bare name exempts the domain and its subdomains, while a leading dot leaves the domain
  // itself proxied. An entry with a port must match the URL's port, which is 80 when an http URL
  // names none.
  const Case cases[] = {
      {"http://example.com/", "", "http://hp:1"},
      {"https://example.com/", "", "http://hs:2"},
      {"http://127.0.0.1:8080/", "", ""},
      {"http://127.9.9.9/", "", ""},
      {"http://[::1]:8080/", "", ""},
      {"http://localhost:3000/", "", ""},
      {"http://LOCALHOST:3000/", "", ""},
      {"http://example.com/", "*", ""},
      {"http://example.com/", "other.org, example.com", ""},
      {"http://www.example.com/", "example.com", ""},
      {"http://example.com/", ".example.com", "http://hp:1"},
      {"http://www.example.com/", "*.example.com", ""},
      {"http://notexample.com/", "example.com", "http://hp:1"},
      {"http://example.com:8080/", "example.com:9090", "http://hp:1"},
      {"http://example.com:8080/", "example.com:8080", ""},
      {"http://example.com/", "example.com:80", ""},
      {"http://10.1.2.3/", "10.0.0.0/8", ""},
      {"http://11.1.2.3/", "10.0.0.0/8", "http://hp:1"},
      {"http://192.168.1.1:81/", "192.168.1.1", ""},
      {"http://[2001:db8::1]/", "2001:db8::/32", ""},
      {"ftp://example.com/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " with NO_PROXY " + c.noProxy);
    EXPECT_EQ(chooseProxy(c.url, "hp:1", "http://hs:2", c.noProxy), c.expected);
  }
  // A missing HTTP proxy does not fall back to the HTTPS one.
  EXPECT_EQ(chooseProxy("http://example.com/", "", "http://hs:2", ""), "");
}

TEST(ProxyEnvironmentTest, ReadsEitherCaseWithUpperCaseFirst) {
  test::setVariable("HTTP_PROXY", "http://upper:1");
  // Windows names variables without regard to case: there the two spellings are one variable.
  const bool oneVariable = std::getenv("http_proxy") != nullptr;
  if (!oneVariable) test::setVariable("http_proxy", "http://lower:1");
  // Removed first, since a value inherited from the machine would win over the lower-case one set
  // next.
  test::setVariable("NO_PROXY", std::nullopt);
  test::setVariable("no_proxy", "skip.example");
  EXPECT_EQ(proxyFromEnvironment("http://example.com/"), "http://upper:1");
  EXPECT_EQ(proxyFromEnvironment("http://skip.example/"), "");
  EXPECT_EQ(proxyFromEnvironment("http://127.0.0.1:80/"), "");
  test::setVariable("HTTP_PROXY", std::nullopt);
  EXPECT_EQ(proxyFromEnvironment("http://example.com/"), oneVariable ? "" : "http://lower:1");
  test::setVariable("http_proxy", std::nullopt);
  test::setVariable("no_proxy", std::nullopt);
  EXPECT_EQ(proxyFromEnvironment("http://example.com/"), "");
}

}  // namespace
}  // namespace quill::httpclient
