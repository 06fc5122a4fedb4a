// The header lists the server empties and fills again from one request to the next: what goes is kept behind
// the list as room, and none of it may show through.
#include "http/headers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quill::test {
namespace {

std::string listed(const http::Headers& headers) {
  std::string text;
  for (const auto& field : headers) text += field.name + ": " + field.value + "\n";
  return text;
}

TEST(Headers, RemovedAndClearedFieldsNeverShowAndTheirRoomIsReused) {
  const std::string longValue(100, 'v');
  http::Headers headers;
  headers.add("A", "1");
  headers.add("Cookie", "x");
  headers.add("B", longValue);
  headers.add("cookie", "y");
  headers.add("C", "3");

  headers.remove("COOKIE");
  EXPECT_EQ(listed(headers), "A: 1\nB: " + longValue + "\nC: 3\n");
  EXPECT_EQ(headers.size(), 3u);
  EXPECT_FALSE(headers.has("cookie"));

  headers.set("B", "2");  // the last field now, as a removal and an addition leave it
  headers.set("D", "4");
  EXPECT_EQ(listed(headers), "A: 1\nC: 3\nB: 2\nD: 4\n");
  EXPECT_EQ(headers.values("b"), std::vector<std::string_view>{"2"});

  // Emptied with the room of short values kept: the next fields are written over the old ones.
  headers.clearKeepingRoomUpTo(64);
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(headers.begin(), headers.end());
  EXPECT_FALSE(headers.get("a"));
  headers.add("E", longValue);
  headers.add("F", "");
  EXPECT_EQ(listed(headers), "E: " + longValue + "\nF: \n");
}

TEST(Headers, CopiesAndMovesCarryTheFieldsAlone) {
  http::Headers source;
  source.add("A", "1");
  source.add("B", "2");
  source.add("C", "3");
  source.remove("B");

  http::Headers copy(source);
  EXPECT_EQ(listed(copy), "A: 1\nC: 3\n");
  http::Headers assigned;
  assigned.add("Z", "old");
  assigned = source;
  EXPECT_EQ(listed(assigned), "A: 1\nC: 3\n");

  http::Headers moved(std::move(source));
  EXPECT_EQ(listed(moved), "A: 1\nC: 3\n");
  EXPECT_TRUE(source.empty());  // a moved-from list is empty, and usable
  source.add("D", "4");
  EXPECT_EQ(listed(source), "D: 4\n");

  http::Headers joined;
  joined.add("X", "0");
  joined.addAll(std::move(moved));
  EXPECT_EQ(listed(joined), "X: 0\nA: 1\nC: 3\n");
  EXPECT_TRUE(moved.empty());
  moved.add("Y", "9");
  EXPECT_EQ(listed(moved), "Y: 9\n");
}

TEST(Headers, FindsEveryNameItHoldsWhateverTheirLengths) {
  // Lookups skip a list whose names are all of other lengths: names whose lengths differ by 64 are told apart
  // all the same, and a removed name's length may stay noted without showing anything.
  std::string longName(65, 'n');  // 65 bytes: the length of "Y", modulo 64
  longName.front() = 'X';
  http::Headers headers;
  headers.add(longName, "long");
  EXPECT_FALSE(headers.get("Y"));
  headers.add("Y", "short");
  EXPECT_EQ(headers.get("y"), "short");
  EXPECT_EQ(headers.get(longName), "long");
  headers.remove(longName);
  EXPECT_FALSE(headers.has(longName));
  EXPECT_EQ(headers.get("Y"), "short");
  headers.remove("y");
  EXPECT_TRUE(headers.empty());
  EXPECT_FALSE(headers.has("Y"));

  // What the list holds goes with its fields into copies, moved lists and joined ones.
  headers.add("Content-Type", "text/plain");
  http::Headers copy(headers);
  EXPECT_EQ(copy.get("content-type"), "text/plain");
  http::Headers assigned;
  assigned = copy;
  EXPECT_EQ(assigned.get("CONTENT-TYPE"), "text/plain");
  http::Headers moved(std::move(copy));
  EXPECT_EQ(moved.get("content-type"), "text/plain");
  http::Headers movedAgain;
  movedAgain = std::move(moved);
  EXPECT_EQ(movedAgain.get("content-type"), "text/plain");
  http::Headers joined;
  joined.add("A", "1");
  joined.addAll(std::move(movedAgain));
  EXPECT_EQ(joined.get("Content-Type"), "text/plain");
  EXPECT_EQ(joined.values("content-type"), std::vector<std::string_view>{"text/plain"});
  joined.clear();
  EXPECT_FALSE(joined.get("a"));
  joined.add("a", "2");
  EXPECT_EQ(joined.get("A"), "2");
}

}  // namespace
}  // namespace quill::test
