#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::http {

struct Header {
  std::string name;
  std::string value;
};

// An ordered list of header fields. Names compare without regard to case; order and repeats are kept.
class Headers {
 public:
  using const_iterator = std::vector<Header>::const_iterator;

  // The first value under `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  // All values under `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  void add(std::string name, std::string value);
  // Moves every field of `more` to the end of these.
  void addAll(Headers&& more);
  // Replaces every field under `name` with one field.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // Removes every field for which `doomed(field)` holds, in one pass.
  template <class Predicate>
  void removeIf(Predicate doomed) {
    std::erase_if(fields_, doomed);
  }
  void clear() { fields_.clear(); }
  void reserve(std::size_t count) { fields_.reserve(count); }
  std::size_t capacity() const noexcept { return fields_.capacity(); }

  bool empty() const noexcept { return fields_.empty(); }
  std::size_t size() const noexcept { return fields_.size(); }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

// Two names of the same length, byte for byte without regard to ASCII case.
bool sameLettersIgnoringCase(std::string_view a, std::string_view b);

// Inline for its first test: a lookup compares one name with every field's, and most differ in length.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sameLettersIgnoringCase(a, b);
}

}  // namespace quill::http
