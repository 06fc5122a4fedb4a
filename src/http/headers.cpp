#include "http/headers.hpp"

#include <algorithm>
#include <iterator>

namespace quill::http {

bool sameLettersIgnoringCase(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalsIgnoringCase(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& field : fields_) {
    if (equalsIgnoringCase(field.name, name)) found.emplace_back(field.value);
  }
  return found;
}

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::addAll(Headers&& more) {
  fields_.insert(fields_.end(), std::make_move_iterator(more.fields_.begin()),
                 std::make_move_iterator(more.fields_.end()));
  more.fields_.clear();
}

void Headers::set(std::string_view name, std::string value) {
  // Most names are not there yet: one look tells, with no removal to run.
  const auto same = [&](const Header& field) { return equalsIgnoringCase(field.name, name); };
  if (std::any_of(fields_.begin(), fields_.end(), same)) std::erase_if(fields_, same);
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& field) { return equalsIgnoringCase(field.name, name); });
}

}  // namespace quill::http
