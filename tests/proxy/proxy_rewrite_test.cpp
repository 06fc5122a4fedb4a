#include "site/proxy/headers.hpp"
#include "site/proxy/query.hpp"
#include "site/proxy/rewrite.hpp"
#include "site/proxy/target_url.hpp"

#include "support/site_exchange.hpp"

#include <gtest/gtest.h>

namespace quill::site {
namespace {

TEST(ProxyRewriteTest, PathsJoinWithExactlyOneSlashOnTheirEscapedForms) {
  struct Case {
    const char* target;
    const char* request;
    const char* joined;
  };
  const Case cases[] = {
      {"", "/x", "/x"},          {"/app", "/x", "/app/x"},   {"/app/", "/", "/app/"},
      {"/", "/x", "/x"},         {"/app", "/", "/app/"},     {"/app/", "/x/", "/app/x/"},
      {"app", "x", "app/x"},     {"", "*", "/*"},            {"/a%2Fb/", "/c%20d", "/a%2Fb/c%20d"},
      {"/%7Euser", "/%2e%2e/", "/%7Euser/%2e%2e/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " + " + c.request);
    EXPECT_EQ(joinPaths(c.target, c.request), c.joined);
  }
}

TEST(ProxyRewriteTest, DotSegmentsGoFromTheRequestsPathEscapedOrNot) {
  struct Case {
    const char* path;
    const char* cleaned;
  };
  const Case cases[] = {
      {"/a/b/c/./../../g", "/a/g"},  // RFC 3986's own
      {"mid/content=5/../6", "mid/6"},
      {"/../admin", "/admin"},
      {"/..", "/"},
      {"/.", "/"},
      {"/a/..", "/"},
      {"/a/.", "/a/"},
      {"/a/./b/", "/a/b/"},
      {"/a//../b", "/a/b"},
      {"./a", "a"},
      {"..", ""},
      {"/%2e%2E/admin", "/admin"},
      {"/.%2e/admin", "/admin"},
      {"/%2E./admin", "/admin"},
      {"/a/%2e/b", "/a/b"},
      // An escaped slash ends a segment too, as servers that decode it before resolving dots read it.
      {"/..%2fadmin", "/admin"},
      {"/..%2Fadmin/x%2Fy", "/admin/x%2Fy"},
      {"/%2e%2e%2f%2e%2e%2fetc", "/etc"},
      {"/a%2Fb/../c", "/a/c"},
      {"/a/..%2f", "/"},
      // Not dot segments: left exactly as sent.
      {"/.../x", "/.../x"},
      {"/..a/.b/c.", "/..a/.b/c."},
      {"/%2e%2e%2e/x", "/%2e%2e%2e/x"},
      {"/a%20b/c%2Fd", "/a%20b/c%2Fd"},
      {"*", "*"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(removeDotSegments(c.path), c.cleaned);
  }
}

TEST(ProxyRewriteTest, QueriesMergeTargetFirst) {
  EXPECT_EQ(mergeQueries("a=1", "b=2"), "a=1&b=2");
  EXPECT_EQ(mergeQueries("", "b=2"), "b=2");
  EXPECT_EQ(mergeQueries("a=1", ""), "a=1");
  EXPECT_EQ(mergeQueries("", ""), "");
}

TEST(ProxyRewriteTest, AnUncleanQueryIsRebuiltFromThePairsThatParse) {
  struct Case {
    const char* query;
    const char* cleaned;
  };
  const Case cases[] = {
      {"a=1&b=2", "a=1&b=2"},
      {"b=2&a=%41+x", "b=2&a=%41+x"},  // clean: left exactly as sent
      {"a=1;b=2", ""},
      {"a=1&b=2;c=3&d", "a=1&d="},
      {"b=2&a=1&a=0;", "a=1&b=2"},
      {"x=%zz&y=1", "y=1"},
      {"a=%", ""},
      {"a=%2&z=9", "z=9"},
      {"q=a+b&p=%41&;", "p=A&q=a+b"},
      {"b=1&a=2&b=0&;", "a=2&b=1&b=0"},
      {"k=%C3%A9&x;", "k=%C3%A9"},
      {"s=a/b:c@d?e&;", "s=a%2Fb%3Ac%40d%3Fe"},
      {"=v&;", "=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(cleanQuery(c.query), c.cleaned);
  }
}

TEST(ProxyRewriteTest, TheClientHostComesFromAnAddressWithAPort) {
  EXPECT_EQ(hostOfAddress("192.0.2.7:443").value_or("-"), "192.0.2.7");
  EXPECT_EQ(hostOfAddress("[2001:db8::1]:443").value_or("-"), "2001:db8::1");
  EXPECT_FALSE(hostOfAddress("192.0.2.7"));
  EXPECT_FALSE(hostOfAddress("2001:db8::1"));
  EXPECT_FALSE(hostOfAddress(""));
}

TEST(ProxyRewriteTest, HopByHopFieldsGoAndTeTrailersStays) {
  http::Headers headers;
  headers.add("connection", "X-Secret, keep-alive");
  headers.add("x-secret", "1");
  headers.add("keep-alive", "timeout=5");
  headers.add("te", "deflate, Trailers");
  headers.add("upgrade", "websocket");
  headers.add("proxy-authorization", "Basic x");
  headers.add("proxy-connection", "keep-alive");
  headers.add("transfer-encoding", "chunked");
  headers.add("trailer", "X-Sum");
  headers.add("x-kept", "yes");
  EXPECT_TRUE(headerHasToken(headers, "Te", "trailers"));
  removeHopByHopHeaders(headers);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.get("X-Kept").value_or(""), "yes");
}

// The names left after removal, in order.
std::vector<std::string> namesAfterRemoval(const std::vector<std::pair<std::string, std::string>>& fields,
                                           NameMatch match) {
  http::Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  removeHopByHopHeaders(headers, match);
  std::vector<std::string> names;
  for (const auto& field : headers) names.push_back(field.name);
  return names;
}

TEST(ProxyRewriteTest, FieldsNamedInConnectionGoWhateverTheListsShape) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Fields fields;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"spaces, tabs and empty items", {{"Connection", " ,a ,\tB\t,, c"}, {"A", "1"}, {"b", "2"}, {"C", "3"}, {"d", "4"}},
       {"d"}},
      {"several Connection fields", {{"x", "1"}, {"connection", "x"}, {"y", "2"}, {"CONNECTION", "y"}, {"z", "3"}},
       {"z"}},
      {"a name only on a prefix is kept", {{"Connection", "x-a"}, {"x-ab", "1"}, {"x-a", "2"}}, {"x-ab"}},
      {"an empty Connection", {{"Connection", ""}, {"x", "1"}}, {"x"}},
      {"underscores count only where asked", {{"keep_alive", "1"}, {"x_forwarded_for", "2"}},
       {"keep_alive", "x_forwarded_for"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesAfterRemoval(c.fields, NameMatch::exact), c.kept);
  }

  // An answer may name tens of thousands of fields; each named one goes and the others stay.
  constexpr int kNamed = 30000;
  http::Headers many;
  std::string list;
  for (int i = 0; i < kNamed; ++i) {
    const auto name = "X-Named-" + std::to_string(i);
    list += (i ? "," : "") + name;
    many.add(name, "1");
    many.add("x-kept-" + std::to_string(i), "1");
  }
  many.add("Connection", list);
  removeHopByHopHeaders(many);
  ASSERT_EQ(many.size(), static_cast<std::size_t>(kNamed));
  for (const auto& field : many) ASSERT_TRUE(field.name.starts_with("x-kept-")) << field.name;
}

TEST(ProxyRewriteTest, ForwardingAndHopByHopFieldsSpeltWithUnderscoresNeverReachTheServer) {
  asio::io_context io;
  http::Headers headers;
  for (const char* name : {"x_forwarded_for", "X_Forwarded_Host", "x-forwarded_proto", "X_FORWARDED-FOR", "keep_alive",
                           "transfer_encoding", "proxy_connection", "Proxy_Authorization", "proxy_authenticate"}) {
    headers.add(name, "forged");
  }
  headers.add("connection", "x-secret");
  headers.add("x_secret", "1");
  headers.add("x_request_id", "kept");
  headers.add("accept_language", "kept");
  test::TestRequest request(io.get_executor(), "GET", "/", headers);
  request.authority = "my-site.qil";
  const auto target = *parseTargetUrl("http://127.0.0.1:8080");
  auto out = rewriteRequest(request, target);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> names;
  for (const auto& field : out->headers) names.push_back(field.name);
  const std::vector<std::string> expected = {"X_request_id", "Accept_language", "X-Forwarded-For", "X-Forwarded-Host",
                                             "X-Forwarded-Proto"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(out->headers.get("X-Forwarded-For").value_or(""), "192.0.2.7");
}

TEST(ProxyRewriteTest, TheOutgoingCopyCarriesOurForwardingFieldsAndTheTargetsHost) {
  asio::io_context io;
  http::Headers headers;
  headers.add("x-forwarded-for", "6.6.6.6");
  headers.add("x-forwarded-host", "evil.example");
  headers.add("x-forwarded-proto", "http");
  headers.add("forwarded", "for=6.6.6.6");
  headers.add("host", "evil.example");
  headers.add("content-length", "3");
  headers.add("te", "trailers");
  headers.add("accept-language", "en");
  headers.add("x-empty", "");
  test::TestRequest request(io.get_executor(), "POST", "/x?b=2;c", headers, "abc");
  request.authority = "my-site.qil";
  request.remoteAddress = "[2001:db8::7]:5555";

  auto target = parseTargetUrl("http://user:secret@127.0.0.1:8080/app?a=1");
  ASSERT_TRUE(target);
  auto out = rewriteRequest(request, *target);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->method, "POST");
  EXPECT_EQ(out->target, "/app/x?a=1");  // the visitor's query had only unparsable pairs
  EXPECT_EQ(out->host, "127.0.0.1:8080");
  EXPECT_EQ(out->url, "http://127.0.0.1:8080/app/x?a=1");
  http::Headers expected;
  expected.add("Accept-Language", "en");
  expected.add("X-Empty", "");
  expected.add("Te", "trailers");
  expected.add("X-Forwarded-For", "2001:db8::7");
  expected.add("X-Forwarded-Host", "my-site.qil");
  expected.add("X-Forwarded-Proto", "https");
  ASSERT_EQ(out->headers.size(), expected.size());
  auto field = out->headers.begin();
  for (const auto& want : expected) {
    EXPECT_EQ(field->name, want.name);
    EXPECT_EQ(field->value, want.value);
    ++field;
  }
}

TEST(ProxyRewriteTest, TheSpecifiedRewriteCases) {
  asio::io_context io;
  struct Case {
    const char* target;
    const char* request;
    const char* sent;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/app", "/x?b=2", "/app/x?b=2"},
      {"http://127.0.0.1:8080/app/", "/", "/app/"},
      {"http://127.0.0.1:8080/?a=1", "/x?b=2", "/x?a=1&b=2"},
      {"http://127.0.0.1:8080", "/x?", "/x?"},
      // A query that cleaning empties sends no "?"; one the visitor sent empty keeps it.
      {"http://127.0.0.1:8080", "/q?;", "/q"},
      {"http://127.0.0.1:8080", "/q?x=%zz", "/q"},
      {"http://127.0.0.1:8080/?a=1", "/q?;", "/q?a=1"},
      {"http://127.0.0.1:8080/?a=1", "/q?", "/q?a=1"},
      {"http://127.0.0.1:8080", "/a%2Fb?q=%zz&r=1", "/a%2Fb?r=1"},
      // A target path that needs escapes joins in its normal text form.
      {"http://127.0.0.1:8080/a b", "/x", "/a%20b/x"},
      {"http://127.0.0.1:8080/{x}|y/", "/z", "/%7Bx%7D%7Cy/z"},
      {"http://127.0.0.1:8080/a%2fb", "/c", "/a%2fb/c"},
      // The request's dot segments are resolved before the join, so none climbs above the target's path.
      {"http://localhost:8080/app/", "/../admin", "/app/admin"},
      {"http://localhost:8080/app", "/%2e%2e/admin?x=1", "/app/admin?x=1"},
      {"http://localhost:8080/app/", "/..%2Fadmin", "/app/admin"},
      {"http://localhost:8080/app/", "/a/b/../../..", "/app/"},
      {"http://localhost:8080/app/./", "/x", "/app/./x"},  // the user's own path is theirs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.request);
    test::TestRequest request(io.get_executor(), "GET", c.request);
    auto out = rewriteRequest(request, *parseTargetUrl(c.target));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->target, c.sent);
  }
}

TEST(ProxyRewriteTest, WhatCannotBeSentAsItIsFailsTheRequest) {
  asio::io_context io;
  const auto target = *parseTargetUrl("http://127.0.0.1:8080");
  test::TestRequest badMethod(io.get_executor(), "GE T", "/");
  EXPECT_FALSE(rewriteRequest(badMethod, target));
  http::Headers injected;
  injected.add("x-a", "1\r\nX-Injected: 2");
  test::TestRequest badValue(io.get_executor(), "GET", "/", injected);
  EXPECT_FALSE(rewriteRequest(badValue, target));
  test::TestRequest badPath(io.get_executor(), "GET", "/a b");
  EXPECT_FALSE(rewriteRequest(badPath, target));
  test::TestRequest noPort(io.get_executor(), "GET", "/");
  noPort.remoteAddress = "192.0.2.1";
  auto out = rewriteRequest(noPort, target);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->headers.has("X-Forwarded-For"));
}

}  // namespace
}  // namespace quill::site
