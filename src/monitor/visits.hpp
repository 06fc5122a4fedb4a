#pragma once

#include "http/headers.hpp"
#include "monitor/state.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quill::monitor {

// What a visit keeps of each side: at most this much of the body, and of the fields' text.
inline constexpr std::size_t kBodyCapture = 64 * 1024;
inline constexpr std::size_t kFieldsCapture = 64 * 1024;
// The ring: the last visits, and no more than this many bytes of them in all.
inline constexpr std::size_t kVisitsKept = 200;
inline constexpr std::size_t kVisitBytesKept = 16 * 1024 * 1024;

// A body's first bytes, and whether there was more.
struct CapturedBody {
  std::string bytes;
  bool truncated = false;

  // Takes what still fits of `more`.
  void take(std::string_view more) {
    const std::size_t room = kBodyCapture - bytes.size();
    if (more.size() > room) truncated = true;
    const std::size_t n = std::min(room, more.size());
    // Grown as a string grows, but never past the limit: the ring counts the room, not only the bytes.
    if (bytes.size() + n > bytes.capacity()) {
      bytes.reserve(std::min(kBodyCapture, std::max(2 * bytes.capacity(), bytes.size() + n)));
    }
    bytes.append(more.data(), n);
  }
  std::size_t room() const noexcept { return kBodyCapture - bytes.size(); }
};

// One side's fields as a visit keeps them: every name and value one after the other in one string, with where
// each ends, so that a list costs two allocations rather than two for each field.
class Fields {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  void reserve(std::size_t count, std::size_t textBytes) {
    ends_.reserve(2 * count);
    text_.reserve(textBytes);
  }
  void add(std::string_view name, std::string_view value) {
    text_.append(name);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    text_.append(value);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
  std::size_t size() const noexcept { return ends_.size() / 2; }
  Field operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[2 * i - 1];
    const std::string_view text(text_);
    return {text.substr(start, ends_[2 * i] - start), text.substr(ends_[2 * i], ends_[2 * i + 1] - ends_[2 * i])};
  }
  // The room it holds.
  std::size_t bytes() const noexcept { return text_.capacity() + ends_.capacity() * sizeof(std::uint32_t); }
  // As pairs of strings, for comparing.
  std::vector<std::pair<std::string, std::string>> list() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i].first, (*this)[i].second);
    return out;
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;  // each name's end, then its value's
};

// One finished request as the monitor shows it.
struct Visit {
  std::uint64_t id = 0;
  WallTime at{};  // when the request came
  std::string method;
  std::string scheme;
  std::string authority;
  std::string escapedPath;
  std::string path;
  std::string query;
  bool hasQuery = false;
  std::string remoteAddress;
  std::string gateway;            // the gateway as the list names it, or "replay"
  std::uint64_t replayOf = 0;     // the visit this one sent again, 0 for a visitor's
  int status = 0;
  bool aborted = false;           // the answer broke off with a stream reset
  std::chrono::microseconds took{0};
  std::uint64_t bytesIn = 0;      // the whole bodies' sizes, not only what was kept
  std::uint64_t bytesOut = 0;
  Fields requestFields;           // the secrets' values are "(hidden)"
  Fields answerFields;
  bool requestFieldsTruncated = false;
  bool answerFieldsTruncated = false;
  CapturedBody requestBody;
  CapturedBody answerBody;

  // What keeping it costs, roughly: its strings' bytes.
  std::size_t size() const;
};

// The value shown for a field whose value may be a credential.
inline constexpr std::string_view kHidden = "(hidden)";
// Asked of every field of every visit: the four names' lengths tell nearly all fields at once.
inline bool isSecretField(std::string_view name) {
  switch (name.size()) {
    case 6: return http::sameLettersIgnoringCase(name, "cookie");
    case 10: return http::sameLettersIgnoringCase(name, "set-cookie");
    case 13: return http::sameLettersIgnoringCase(name, "authorization");
    case 19: return http::sameLettersIgnoringCase(name, "proxy-authorization");
    default: return false;
  }
}

// Copies `from` into `into` with the secrets hidden, up to kFieldsCapture bytes of text; true if all fitted.
template <class Range>
bool captureFields(const Range& from, Fields& into) {
  // Measured first, so that the copy takes its room at once.
  std::size_t count = 0;
  std::size_t text = 0;
  bool whole = true;
  for (const auto& field : from) {
    const std::size_t size = field.name.size() + (isSecretField(field.name) ? kHidden.size() : field.value.size());
    if (text + size > kFieldsCapture) {
      whole = false;
      break;
    }
    text += size;
    ++count;
  }
  into.reserve(count, text);
  for (const auto& field : from) {
    if (count-- == 0) break;
    into.add(field.name, isSecretField(field.name) ? kHidden : std::string_view(field.value));
  }
  return whole;
}

// The last visits, newest last, within kVisitsKept and kVisitBytesKept.
class Visits {
 public:
  std::uint64_t nextId() noexcept { return ++lastId_; }
  void add(std::shared_ptr<const Visit> visit);
  std::shared_ptr<const Visit> find(std::uint64_t id) const;
  const std::deque<std::shared_ptr<const Visit>>& all() const noexcept { return visits_; }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::deque<std::shared_ptr<const Visit>> visits_;
  std::size_t bytes_ = 0;
  std::uint64_t lastId_ = 0;
};

// /api/requests' entry for a visit; with `bodies`, /api/requests/ID's, which adds both bodies.
boost::json::object visitJson(const Visit& visit, bool bodies);

}  // namespace quill::monitor
