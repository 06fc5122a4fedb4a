#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quill::http2 {

class Exchange;

// A connection's open streams by id, in the order of their ids. A client opens streams in rising order, so a
// new one goes at the end; they mostly close in the order they opened, so the first one goes by moving where
// the table starts rather than every entry after it. A vector spares an allocation per stream.
class StreamTable {
 public:
  using Entry = std::pair<std::int32_t, std::shared_ptr<Exchange>>;
  using iterator = std::vector<Entry>::iterator;

  iterator begin() noexcept { return entries_.begin() + static_cast<std::ptrdiff_t>(first_); }
  iterator end() noexcept { return entries_.end(); }
  bool empty() const noexcept { return first_ == entries_.size(); }

  iterator find(std::int32_t id) {
    // The newest stream first: a request's header fields, one call each, arrive just after it opened. Then the
    // oldest: answers mostly go out, and streams close, in the order they opened.
    if (empty()) return end();
    if (entries_.back().first == id) return end() - 1;
    if (begin()->first == id) return begin();
    auto found = lowerBound(id);
    return found != end() && found->first == id ? found : end();
  }

  // Adds `make()` under `id`, unless the id is there already.
  template <class Make>
  void add(std::int32_t id, Make make) {
    if (empty() || entries_.back().first < id) {
      entries_.emplace_back(id, make());
      return;
    }
    auto at = lowerBound(id);
    if (at->first != id) entries_.emplace(at, id, make());
  }

  // Removes the entry at `at`, handing out its exchange.
  std::shared_ptr<Exchange> take(iterator at) {
    auto exchange = std::move(at->second);
    if (at != begin()) {
      entries_.erase(at);
    } else if (++first_ == entries_.size()) {
      entries_.clear();
      first_ = 0;
    } else if (first_ >= entries_.size() - first_) {
      // The gone entries are dropped once they are as many as the open ones: each entry moves about once.
      entries_.erase(entries_.begin(), begin());
      first_ = 0;
    }
    return exchange;
  }

  // Every entry, leaving the table empty.
  std::vector<Entry> takeAll() {
    entries_.erase(entries_.begin(), begin());
    first_ = 0;
    return std::exchange(entries_, {});
  }

 private:
  iterator lowerBound(std::int32_t id) {
    return std::lower_bound(begin(), end(), id, [](const Entry& entry, std::int32_t known) { return entry.first < known; });
  }

  std::vector<Entry> entries_;  // [first_, end) open streams; those before first_ are gone
  std::size_t first_ = 0;
};

}  // namespace quill::http2
