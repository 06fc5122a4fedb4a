#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::http {

struct Header {
  std::string name;
  std::string value;
};

// An ordered list of header fields. Names compare without regard to case; order and repeats are kept.
//
// Fields that go stay behind the list as spares, a cleared list's with their strings' room, and fields added
// later are copied into them: a list that is emptied and filled again, as the server's lists are from one
// request to the next, then costs no allocation for a value longer than a string holds in place.
//
// Most lookups are for a name the list does not hold (an answer's fields are set one by one into an empty list,
// a request is asked for conditions it seldom carries): the lengths of the names it may hold tell most of them
// at once.
class Headers {
 public:
  using const_iterator = std::vector<Header>::const_iterator;

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;
  void swap(Headers& other) noexcept {
    fields_.swap(other.fields_);
    std::swap(size_, other.size_);
    std::swap(nameLengths_, other.nameLengths_);
    std::swap(room_, other.room_);
  }

  // The first value under `name`. Inline for its first look, which tells most lookups at once.
  std::optional<std::string_view> get(std::string_view name) const {
    if (!mayHold(name)) return std::nullopt;
    return find(name);
  }
  // All values under `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  // The name and value are copied; neither may point into this list.
  void add(std::string_view name, std::string_view value);
  // Moves every field of `more` to the end of these.
  void addAll(Headers&& more);
  // Replaces every field under `name` with one field.
  void set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
  }
  void remove(std::string_view name) {
    if (mayHold(name)) removeAll(name);
  }
  // Removes every field for which `doomed(field)` holds, in one pass.
  template <class Predicate>
  void removeIf(Predicate doomed) {
    // Kept fields slide forward in order over the doomed ones; what is left behind them is spare.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (doomed(std::as_const(fields_[i]))) continue;
      if (i != kept) {
        fields_[kept].name = std::move(fields_[i].name);
        fields_[kept].value = std::move(fields_[i].value);
      }
      ++kept;
    }
    size_ = kept;
  }
  void clear() noexcept {
    size_ = 0;
    nameLengths_ = 0;
  }
  // Empty, and with no spare field whose strings hold more than `longest` bytes of room.
  void clearKeepingRoomUpTo(std::size_t longest);
  void reserve(std::size_t count) { fields_.reserve(count); }
  std::size_t capacity() const noexcept { return fields_.capacity(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.begin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  std::optional<std::string_view> find(std::string_view name) const;
  void removeAll(std::string_view name);
  // The next field at the end: a spare one when there is one, its strings to be overwritten.
  Header& grow();
  static std::uint64_t lengthBit(std::size_t length) noexcept { return std::uint64_t{1} << (length % 64); }
  bool mayHold(std::string_view name) const noexcept { return (nameLengths_ & lengthBit(name.size())) != 0; }
  void noteRoom(const Header& field) noexcept {
    room_ = std::max({room_, field.name.capacity(), field.value.capacity()});
  }

  std::vector<Header> fields_;  // [0, size_) the fields, the rest spare
  std::size_t size_ = 0;
  // A bit for the length (modulo 64) of every name the fields may hold; a removed field's bit may stay.
  std::uint64_t nameLengths_ = 0;
  // No string of any field, spare or not, has room for more bytes than this.
  std::size_t room_ = 0;
};

// Two names of the same length, byte for byte without regard to ASCII case.
bool sameLettersIgnoringCase(std::string_view a, std::string_view b);

// Inline for its first test: a lookup compares one name with every field's, and most differ in length.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sameLettersIgnoringCase(a, b);
}

}  // namespace quill::http
