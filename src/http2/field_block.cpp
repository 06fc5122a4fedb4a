#include "http2/field_block.hpp"

#include "http2/http_date.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace quill::http2 {
namespace {

// RFC 9110 token characters, each with its lower-case form; 0 for the rest.
constexpr std::array<char, 256> kLowerToken = [] {
  std::array<char, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = static_cast<char>(c - 'A' + 'a');
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = c;
  return table;
}();

// Control characters other than the tab, which no field value may hold.
constexpr std::array<bool, 256> kForbiddenInValue = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = c != '\t';
  table[0x7f] = true;
  return table;
}();

bool isValidValue(std::string_view value) {
  // Every value of every answer passes through here: eight bytes at a time look for any byte below 0x20 or
  // equal to 0x7f, and only a value with one (a tab, most likely) is checked byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::uint64_t suspect = 0;
  auto scanWord = [&](std::uint64_t word) {
    const std::uint64_t del = word ^ (kOnes * 0x7f);
    suspect |= ((word - kOnes * 0x20) & ~word) | ((del - kOnes) & ~del);
  };
  auto scan = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + at, 8);
    scanWord(word);
  };
  std::size_t at = 0;
  for (; at + 8 <= value.size(); at += 8) scan(at);
  // The rest of a long value as one more word, overlapping the last one; a value of 4 to 7 bytes as its first
  // and last four bytes in one word.
  if (at < value.size() && value.size() >= 8) {
    scan(value.size() - 8);
    at = value.size();
  } else if (value.size() >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, value.data(), 4);
    std::memcpy(&last, value.data() + value.size() - 4, 4);
    scanWord(first | static_cast<std::uint64_t>(last) << 32);
    at = value.size();
  }
  bool forbidden = false;
  for (; at < value.size(); ++at) forbidden |= kForbiddenInValue[static_cast<unsigned char>(value[at])];
  if ((suspect & kHighs) != 0) {
    for (unsigned char c : value) forbidden |= kForbiddenInValue[c];
  }
  return !forbidden;
}

// Lower-cases the leading eight-byte words of a name made of letters, digits and "-" (nearly every name), eight
// bytes at a time; returns how many bytes it did, stopping at the first word with anything else in it, which
// the caller then takes byte by byte. A name of eight bytes or more ends with a word that overlaps the one
// before it rather than with single bytes.
std::size_t lowerCommonName(const char* from, char* to, std::size_t length) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // For ASCII bytes, `(x + kOnes * (0x80 - low)) & ~(x + kOnes * (0x80 - high - 1))` has a byte's high bit set
  // when low <= byte <= high; no sum carries into the next byte.
  auto within = [](std::uint64_t x, unsigned low, unsigned high) {
    return (x + kOnes * (0x80 - low)) & ~(x + kOnes * (0x80 - high - 1)) & kHighs;
  };
  auto lowerWord = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, from + at, 8);
    if ((word & kHighs) != 0) return false;
    const std::uint64_t lower = word | (within(word, 'A', 'Z') >> 2);
    const std::uint64_t dash = ~((lower ^ (kOnes * '-')) + kOnes * 0x7f) & kHighs;
    if ((within(lower, 'a', 'z') | within(lower, '0', '9') | dash) != kHighs) return false;
    std::memcpy(to + at, &lower, 8);
    return true;
  };
  std::size_t at = 0;
  while (at + 8 <= length && lowerWord(at)) at += 8;
  // The rest of a long name as one more word, overlapping the last one, which it writes again the same.
  if (at < length && length >= 8 && at + 8 > length && lowerWord(length - 8)) at = length;
  return at;
}

// Leading and trailing blanks make strict HTTP/2 peers reject the whole stream; HTTP ignores them anyway.
std::string_view trimBlanks(std::string_view value) {
  // Nearly every value starts and ends with neither.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (value.empty() || (!blank(value.front()) && !blank(value.back()))) return value;
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

bool isConnectionSpecific(std::string_view lowerName, std::string_view value) {
  // Most names are of none of these lengths, and are through at once.
  switch (lowerName.size()) {
    case 2: case 7: case 10: case 16: case 17: break;
    default: return false;
  }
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
  // Room for all of them and a date at once: one allocation each for the bytes and the entries.
  std::size_t bytes = bytes_.size() + 64;
  for (const auto& field : fields) bytes += field.name.size() + field.value.size();
  bytes_.reserve(bytes);
  entries_.reserve(entries_.size() + fields.size() + 1);
  for (const auto& field : fields) {
    if (field.name.empty()) continue;
    std::string_view value = trimBlanks(field.value);
    if (!isValidValue(value)) continue;
    // The name goes in lower-cased where it will stay, and is taken back if it turns out unfit.
    const std::size_t nameAt = bytes_.size();
    const std::size_t nameLength = field.name.size();
    // Through plain pointers: stores through a char may alias anything, and would reload the strings' fields
    // on every byte.
    const char* from = field.name.data();
    char* to = bytes_.extend(nameLength);
    std::size_t done = lowerCommonName(from, to, nameLength);
    char valid = 1;
    for (std::size_t i = done; i < nameLength; ++i) {
      const char lower = kLowerToken[static_cast<unsigned char>(from[i])];
      valid &= static_cast<char>(lower != 0);
      to[i] = lower;
    }
    const std::string_view lower(to, nameLength);
    if (!valid || isConnectionSpecific(lower, value)) {
      bytes_.shrink(nameAt);
      continue;
    }
    if (lower == "content-length") {
      std::uint64_t length = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error == std::errc() && end == value.data() + value.size()) contentLength_ = length;
    }
    if (lower == "date") hasDate_ = true;
    std::memcpy(bytes_.extend(value.size()), value.data(), value.size());
    addEntry(nameAt, field.name.size(), value.size());
  }
}

void FieldBlock::addDateIfMissing() {
  if (!hasDate_) add("date", httpDateNow());
  hasDate_ = true;
}

void FieldBlock::add(std::string_view name, std::string_view value) {
  const std::size_t nameAt = bytes_.size();
  char* to = bytes_.extend(name.size() + value.size());
  std::memcpy(to, name.data(), name.size());
  std::memcpy(to + name.size(), value.data(), value.size());
  addEntry(nameAt, name.size(), value.size());
}

void FieldBlock::addEntry(std::size_t nameAt, std::size_t nameLength, std::size_t valueLength) {
  // Offsets for now: the bytes may still move as the block grows.
  *entries_.extend(1) = {reinterpret_cast<std::uint8_t*>(nameAt), reinterpret_cast<std::uint8_t*>(nameAt + nameLength),
                         nameLength, valueLength, NGHTTP2_NV_FLAG_NONE};
}

void FieldBlock::clear() {
  bytes_.release();
  entries_.release();
  contentLength_.reset();
  hasDate_ = false;
  pointing_ = false;
}

std::span<const nghttp2_nv> FieldBlock::fields(bool borrowed) {
  if (!pointing_) {
    auto* base = reinterpret_cast<std::uint8_t*>(bytes_.data());
    for (auto& entry : entries_.all()) {
      entry.name = base + reinterpret_cast<std::uintptr_t>(entry.name);
      entry.value = base + reinterpret_cast<std::uintptr_t>(entry.value);
    }
    pointing_ = true;
  }
  // Names are lower-case already, as nghttp2 asks of a name it does not copy.
  const std::uint8_t flags = borrowed ? NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE : NGHTTP2_NV_FLAG_NONE;
  for (auto& entry : entries_.all()) entry.flags = flags;
  return entries_.all();
}

}  // namespace quill::http2
