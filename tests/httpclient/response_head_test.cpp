/*
 * Feeds header lines to the parser one at a time, as curl delivers them, and checks which blocks
 * come out as heads and which fields end up as trailers. An empty line completes a block. What
 * follows a final head depends on its first line: a status line opens a new head, while bare
 * fields are trailers.
 */
#include "httpclient/response_head.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quill::httpclient {
namespace {

// The parser returns a head just for the line that completes one, so the result lists heads in
// order of arrival. The caller owns the parser and can ask it for trailers afterwards.
std::vector<ResponseHead> feed(ResponseHeadParser& parser, std::initializer_list<std::string_view> lines) {
  std::vector<ResponseHead> heads;
  for (auto line : lines) {
    if (auto head = parser.line(line)) heads.push_back(std::move(*head));
  }
  return heads;
}

TEST(ResponseHeadParserTest, InformationalBlocksComeBeforeTheFinalOneAndTrailersAfter) {
  ResponseHeadParser parser;
  auto heads = feed(parser, {"HTTP/1.1 103 Early Hints\r\n", "Link: </a.css>; rel=preload\r\n", "\r\n",
                             "HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "X-Folded: one\r\n",
                             "\t two\r\n", "Trailer: X-Sum\r\n", "\r\n", "X-Sum: 42\r\n", "\r\n"});
  // Three empty lines but two heads: the block that ends the trailers yields none.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].status, 103);
  EXPECT_TRUE(heads[0].informational());
  EXPECT_EQ(heads[0].headers.get("link").value_or(""), "</a.css>; rel=preload");
  EXPECT_EQ(heads[1].status, 200);
  EXPECT_FALSE(heads[1].informational());
  EXPECT_EQ(heads[1].headers.get("X-Folded").value_or(""), "one two");
  // Content-Type, X-Folded and Trailer. The folded line adds no field, and X-Sum is kept apart.
  EXPECT_EQ(heads[1].headers.size(), 3u);
  EXPECT_TRUE(parser.finalSeen());
  EXPECT_EQ(parser.trailers().get("x-sum").value_or(""), "42");
}

// curl hands a line of blanks on as a line of the header block; only an empty line ends the block, so the fields
// after it stay in the head instead of passing for trailers.
TEST(ResponseHeadParserTest, FoldedLinesJoinTheFieldBeforeAndOnlyAnEmptyLineEndsABlock) {
  ResponseHeadParser parser;
  auto heads = feed(parser, {"HTTP/1.1 200 OK\r\n", "X-Empty:\r\n", " two\r\n", "A: x\r\n", " \r\n", "\t\r\n",
                             "B: y\r\n", "Content-Length: 2\r\n", "\r\n"});
  ASSERT_EQ(heads.size(), 1u);
  // The fallback "-" tells a missing field from an empty one.
  EXPECT_EQ(heads[0].headers.get("X-Empty").value_or("-"), "two");
  EXPECT_EQ(heads[0].headers.get("A").value_or("-"), "x");
  EXPECT_EQ(heads[0].headers.get("B").value_or("-"), "y");
  EXPECT_EQ(heads[0].headers.get("Content-Length").value_or("-"), "2");
  EXPECT_TRUE(parser.trailers().empty());
}

TEST(ResponseHeadParserTest, AFollowedRedirectStartsOver) {
  ResponseHeadParser parser;
  auto heads = feed(parser, {"HTTP/2 302 \r\n", "location: /b\r\n", "\r\n", "HTTP/2 200 \r\n", "a: 1\r\n", "\r\n"});
  // The 302 was already a final head, yet the next status line begins another head and does not
  // count as a trailer.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].status, 302);
  EXPECT_EQ(heads[1].status, 200);
  EXPECT_EQ(heads[1].headers.get("a").value_or(""), "1");
  EXPECT_TRUE(parser.trailers().empty());
}

TEST(ResponseHeadParserTest, SwitchingProtocolsIsNotInformational) {
  ResponseHeadParser parser;
  auto heads = feed(parser, {"HTTP/1.1 101 Switching Protocols\r\n", "\r\n"});
  ASSERT_EQ(heads.size(), 1u);
  // 101 is in the 1xx range, but no further head follows it for this request, so it has to count
  // as final.
  EXPECT_FALSE(heads[0].informational());
}

}  // namespace
}  // namespace quill::httpclient
