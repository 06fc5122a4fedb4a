#include "http2/field_block.hpp"

#include "http2/http_date.hpp"

#include <array>
#include <charconv>

namespace quill::http2 {
namespace {

// RFC 9110 token characters.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValidValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Leading and trailing blanks make strict HTTP/2 peers reject the whole stream; HTTP ignores them anyway.
std::string_view trimBlanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool isConnectionSpecific(std::string_view lowerName, std::string_view value) {
  constexpr std::array<std::string_view, 5> names{"connection", "keep-alive", "proxy-connection",
                                                  "transfer-encoding", "upgrade"};
  for (auto name : names) {
    if (lowerName == name) return true;
  }
  return lowerName == "te" && value != "trailers";
}

}  // namespace

void FieldBlock::addStatus(int status) {
  char digits[8];
  auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, status);
  add(":status", std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void FieldBlock::addFields(const http::Headers& fields) {
  std::string lower;
  for (const auto& field : fields) {
    if (field.name.empty()) continue;
    lower.assign(field.name);
    bool valid = true;
    for (char& c : lower) {
      if (!isTokenChar(static_cast<unsigned char>(c))) valid = false;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view value = trimBlanks(field.value);
    if (!valid || !isValidValue(value) || isConnectionSpecific(lower, value)) continue;
    if (lower == "content-length") {
      std::uint64_t length = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error == std::errc() && end == value.data() + value.size()) contentLength_ = length;
    }
    if (lower == "date") hasDate_ = true;
    add(lower, value);
  }
}

void FieldBlock::addDateIfMissing() {
  if (!hasDate_) add("date", httpDateNow());
  hasDate_ = true;
}

void FieldBlock::add(std::string_view name, std::string_view value) {
  Entry entry{storage_.size(), name.size(), storage_.size() + name.size(), value.size()};
  storage_.append(name);
  storage_.append(value);
  entries_.push_back(entry);
}

std::span<const nghttp2_nv> FieldBlock::fields() {
  nv_.clear();
  auto* base = reinterpret_cast<std::uint8_t*>(storage_.data());
  for (const auto& entry : entries_) {
    nv_.push_back({base + entry.nameAt, base + entry.valueAt, entry.nameLength, entry.valueLength,
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nv_;
}

}  // namespace quill::http2
