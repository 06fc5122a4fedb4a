/*
 * Keeps a header list in one vector whose first `size_` entries are live and whose remainder are
 * spares. Additions pass through `grow`, which takes a spare first, and then record the name's
 * length bit and the strings' room. Lookups and removals test those bits before comparing names,
 * and the trimming step tests the recorded room before walking the vector.
 */
#include "http/headers.hpp"

#include "base/bytes.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quill::http {

// `b` must be at least as long as `a`, since only `a.size()` bounds the loop; `equalsIgnoringCase`
// checks this first.
bool sameLettersIgnoringCase(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Headers::Headers(const Headers& other)
    : fields_(other.fields_.begin(), other.fields_.begin() + static_cast<std::ptrdiff_t>(other.size_)),
      size_(other.size_),
      nameLengths_(other.nameLengths_) {
  // A copied string may have a different capacity from its source, so the room is measured afresh.
  for (const auto& field : fields_) noteRoom(field);
}

Headers::Headers(Headers&& other) noexcept
    : fields_(std::move(other.fields_)),
      size_(std::exchange(other.size_, 0)),
      nameLengths_(std::exchange(other.nameLengths_, 0)),
      room_(std::exchange(other.room_, 0)) {
  // The source's `room_` is now 0, which holds only if no spare strings remain there.
  other.fields_.clear();
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    fields_ = std::move(other.fields_);
    size_ = std::exchange(other.size_, 0);
    nameLengths_ = std::exchange(other.nameLengths_, 0);
    room_ = std::exchange(other.room_, 0);
    other.fields_.clear();
  }
  return *this;
}

Headers& Headers::operator=(const Headers& other) {
  // Without this test, `clear` would empty the very list about to be copied.
  if (this != &other) {
    clear();
    for (const auto& field : other) add(std::string_view(field.name), std::string_view(field.value));
  }
  return *this;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& field : *this) {
    if (equalsIgnoringCase(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> found;
  if (!mayHold(name)) return found;
  for (const auto& field : *this) {
    if (equalsIgnoringCase(field.name, name)) found.emplace_back(field.value);
  }
  return found;
}

Header& Headers::grow() {
  if (size_ == fields_.size()) fields_.emplace_back();
  return fields_[size_++];
}

void Headers::add(std::string_view name, std::string_view value) {
  Header& field = grow();
  copyInto(field.name, name);
  copyInto(field.value, value);
  nameLengths_ |= lengthBit(name.size());
  noteRoom(field);
}

// `more` must be another list: on itself, `size_` would grow with each step and the loop would not
// end.
void Headers::addAll(Headers&& more) {
  for (std::size_t i = 0; i < more.size_; ++i) {
    Header& field = grow();
    field.name = std::move(more.fields_[i].name);
    field.value = std::move(more.fields_[i].value);
    nameLengths_ |= lengthBit(field.name.size());
    noteRoom(field);
  }
  more.clear();
}

void Headers::removeAll(std::string_view name) {
  const auto same = [&](const Header& field) { return equalsIgnoringCase(field.name, name); };
  if (std::any_of(begin(), end(), same)) removeIf(same);
}

void Headers::clearKeepingRoomUpTo(std::size_t longest) {
  clear();
  // Most lists never held a value that long: nothing to look through.
  if (room_ <= longest) return;
  // Spares are included, because the strings of cleared fields still hold their room.
  for (auto& field : fields_) {
    if (field.name.capacity() > longest) field.name = std::string();
    if (field.value.capacity() > longest) field.value = std::string();
  }
  room_ = longest;
}

}  // namespace quill::http
