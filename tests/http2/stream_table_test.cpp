// The table of a connection's open streams: found by id whatever order they close in.
#include "http2/stream_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quill::http2 {
namespace {

// Only the table's pointers are looked at: each stream's stands for its id, and no exchange is ever made.
Exchange* marker(std::int32_t id) {
  static int slots[64];
  return reinterpret_cast<Exchange*>(&slots[id]);
}

std::shared_ptr<Exchange> exchangeFor(std::int32_t id) {
  static const auto owner = std::make_shared<int>();
  return std::shared_ptr<Exchange>(owner, marker(id));
}

std::vector<std::int32_t> ids(StreamTable& table) {
  std::vector<std::int32_t> found;
  for (const auto& [id, exchange] : table) found.push_back(id);
  return found;
}

TEST(StreamTable, FindsEveryOpenStreamWhateverOrderTheyCloseIn) {
  StreamTable table;
  std::vector<std::int32_t> open;
  for (std::int32_t id = 1; id < 40; id += 2) {
    table.add(id, [&] { return exchangeFor(id); });
    open.push_back(id);
  }
  // An id that is there already keeps its exchange.
  table.add(1, [&] { return exchangeFor(0); });
  EXPECT_EQ(table.find(1)->second.get(), marker(1));

  // Oldest first, as most streams close, then one from the middle, then the oldest again: the gone entries at
  // the front are dropped along the way.
  for (std::int32_t id : {1, 3, 5, 7, 9, 11, 13, 21, 15, 17, 19, 23, 25, 27, 29}) {
    auto at = table.find(id);
    ASSERT_NE(at, table.end()) << id;
    EXPECT_EQ(table.take(at).get(), marker(id));
    std::erase(open, id);
    EXPECT_EQ(table.find(id), table.end()) << id;
    EXPECT_EQ(ids(table), open);
    for (std::int32_t left : open) {
      ASSERT_NE(table.find(left), table.end()) << left;
      EXPECT_EQ(table.find(left)->second.get(), marker(left));
    }
  }

  // A lower id than any open one, out of order, goes in its place.
  table.add(2, [&] { return exchangeFor(2); });
  EXPECT_EQ(ids(table), (std::vector<std::int32_t>{2, 31, 33, 35, 37, 39}));
  EXPECT_EQ(table.find(2)->second.get(), marker(2));

  const auto all = table.takeAll();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.front().second.get(), marker(2));
  EXPECT_EQ(all.back().second.get(), marker(39));
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(31), table.end());
}

TEST(StreamTable, StartsAfreshOnceTheLastStreamCloses) {
  StreamTable table;
  for (std::int32_t id : {1, 3}) table.add(id, [&] { return exchangeFor(id); });
  table.take(table.find(1));
  table.take(table.find(3));
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.begin(), table.end());
  table.add(5, [&] { return exchangeFor(5); });
  EXPECT_EQ(ids(table), std::vector<std::int32_t>{5});
}

}  // namespace
}  // namespace quill::http2
