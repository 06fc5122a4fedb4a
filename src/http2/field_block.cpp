#include "http2/field_block.hpp"

#include "base/byte_lanes.hpp"
#include "http/http_date.hpp"

#include <array>
#include <bit>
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
  // Nearly every value is free of control characters: sixteen bytes at a time look for any byte below 0x20 or
  // equal to 0x7f, and only a value with one (a tab, most likely) is checked byte by byte.
  const std::size_t size = value.size();
  bool suspect = false;
  if (size >= 8) {
    suspect = lanes::anyByte(value.data(), size, lanes::controls);
  } else if (size >= 4) {
    // Its first and its last four bytes, which overlap, in both halves of the lanes.
    char eight[8];
    std::memcpy(eight, value.data(), 4);
    std::memcpy(eight + 4, value.data() + size - 4, 4);
    suspect = lanes::any(lanes::controls(lanes::load(eight, 8, 0)));
  } else {
    for (unsigned char c : value) suspect |= kForbiddenInValue[c];
  }
  if (!suspect) return true;
  for (unsigned char c : value) {
    if (kForbiddenInValue[c]) return false;
  }
  return true;
}

// Lower-cases a name of 8 bytes or more made of letters, digits and "-" (nearly every name), sixteen bytes at a
// time; returns how many bytes it did, stopping at the first sixteen with anything else in them, which the
// caller then takes byte by byte. Bytes that overlap are written again the same.
std::size_t lowerCommonName(const char* from, char* to, std::size_t length) {
  if (length < 8) return 0;
  std::size_t at = 0;
  for (; at < length; at += 16) {
    const lanes::Lanes bytes = lanes::load(from, length, at);
    const lanes::Mask upper = (bytes >= 'A') & (bytes <= 'Z');
    const lanes::Lanes lower = bytes | (std::bit_cast<lanes::Lanes>(upper) & 0x20);
    const lanes::Mask fit = ((lower >= 'a') & (lower <= 'z')) | ((lower >= '0') & (lower <= '9')) | (lower == '-');
    if (!lanes::all(fit)) return length >= 16 ? std::min(at, length - 16) : 0;
    if (length >= 16) {
      std::memcpy(to + std::min(at, length - 16), &lower, 16);
    } else {
      std::memcpy(to, &lower, 8);
      std::memcpy(to + length - 8, reinterpret_cast<const char*>(&lower) + 8, 8);
    }
  }
  return length;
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

// What a lower-cased name is to the block, told by its length first: most names are of none of these lengths.
enum class NameKind { plain, leftOut, contentLength, date };

NameKind kindOf(std::string_view lowerName, std::string_view value) {
  // Connection-specific fields have no place in HTTP/2; "te" may only say "trailers".
  auto leftOutIf = [](bool connectionSpecific) { return connectionSpecific ? NameKind::leftOut : NameKind::plain; };
  switch (lowerName.size()) {
    case 2: return leftOutIf(lowerName == "te" && value != "trailers");
    case 4: return lowerName == "date" ? NameKind::date : NameKind::plain;
    case 7: return leftOutIf(lowerName == "upgrade");
    case 10: return leftOutIf(lowerName == "connection" || lowerName == "keep-alive");
    case 14: return lowerName == "content-length" ? NameKind::contentLength : NameKind::plain;
    case 16: return leftOutIf(lowerName == "proxy-connection");
    case 17: return leftOutIf(lowerName == "transfer-encoding");
    default: return NameKind::plain;
  }
}

constexpr std::string_view kStatusName = ":status";

// The three digits of every status from 100 to 999, one after the other.
constexpr std::array<char, 3 * 900> kStatusDigits = [] {
  std::array<char, 3 * 900> digits{};
  for (int status = 100; status <= 999; ++status) {
    const auto at = 3 * static_cast<std::size_t>(status - 100);
    digits[at] = static_cast<char>('0' + status / 100);
    digits[at + 1] = static_cast<char>('0' + status / 10 % 10);
    digits[at + 2] = static_cast<char>('0' + status % 10);
  }
  return digits;
}();

// Mark, until `fields` sets the flags, an entry's name or value that points at a constant rather than holds an
// offset into the block's bytes.
constexpr std::uint8_t kFixedName = 0x40;
constexpr std::uint8_t kFixedValue = 0x80;

std::uint8_t* pointerTo(std::string_view constant) {
  return reinterpret_cast<std::uint8_t*>(const_cast<char*>(constant.data()));
}

}  // namespace

void FieldBlock::addStatus(int status) {
  // Every answer has one: its name and digits are lent from constants rather than copied in.
  if (status >= 100 && status <= 999) {
    const char* digits = kStatusDigits.data() + 3 * static_cast<std::size_t>(status - 100);
    addFixedEntry(kStatusName, std::string_view(digits, 3));
    return;
  }
  char digits[16];
  auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, status);
  add(kStatusName, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void FieldBlock::addFields(const http::Headers& fields) {
  for (const auto& field : fields) {
    const std::size_t nameLength = field.name.size();
    if (nameLength == 0) continue;
    const std::string_view value = trimBlanks(field.value);
    if (!isValidValue(value)) continue;
    // The name goes in lower-cased where it will stay, with room for the value after it; both are taken back
    // if the name turns out unfit. Through plain pointers: stores through a char may alias anything, and would
    // reload the strings' fields on every byte.
    const std::size_t nameAt = bytes_.size();
    const char* from = field.name.data();
    char* to = bytes_.extend(nameLength + value.size());
    char valid = 1;
    for (std::size_t i = lowerCommonName(from, to, nameLength); i < nameLength; ++i) {
      const char lower = kLowerToken[static_cast<unsigned char>(from[i])];
      valid &= static_cast<char>(lower != 0);
      to[i] = lower;
    }
    const NameKind kind = valid ? kindOf(std::string_view(to, nameLength), value) : NameKind::leftOut;
    if (kind == NameKind::leftOut) {
      bytes_.shrink(nameAt);
      continue;
    }
    if (kind == NameKind::contentLength) {
      std::uint64_t length = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error == std::errc() && end == value.data() + value.size()) contentLength_ = length;
    }
    if (kind == NameKind::date) hasDate_ = true;
    std::memcpy(to + nameLength, value.data(), value.size());
    addEntry(nameAt, nameLength, value.size());
  }
}

void FieldBlock::addDateIfMissing() {
  if (!hasDate_) addWithFixedName("date", http::httpDateNow());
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

void FieldBlock::addFixedEntry(std::string_view name, std::string_view value) {
  *entries_.extend(1) = {pointerTo(name), pointerTo(value), name.size(), value.size(), kFixedName | kFixedValue};
}

void FieldBlock::addWithFixedName(std::string_view name, std::string_view value) {
  const std::size_t valueAt = bytes_.size();
  std::memcpy(bytes_.extend(value.size()), value.data(), value.size());
  *entries_.extend(1) = {pointerTo(name), reinterpret_cast<std::uint8_t*>(valueAt), name.size(), value.size(),
                         kFixedName};
}

void FieldBlock::clear() {
  bytes_.release();
  entries_.release();
  contentLength_.reset();
  hasDate_ = false;
  pointing_ = false;
}

std::size_t FieldBlock::deflateBound() const noexcept {
  std::size_t bound = 12;
  for (const auto& entry : entries_.all()) bound += 12 + entry.namelen + entry.valuelen;
  return bound;
}

std::span<const nghttp2_nv> FieldBlock::fields(bool borrowed) {
  auto* base = reinterpret_cast<std::uint8_t*>(bytes_.data());
  // Names are lower-case already, as nghttp2 asks of a name it does not copy.
  const std::uint8_t flags = borrowed ? NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE : NGHTTP2_NV_FLAG_NONE;
  for (auto& entry : entries_.all()) {
    if (!pointing_) {
      if (!(entry.flags & kFixedName)) entry.name = base + reinterpret_cast<std::uintptr_t>(entry.name);
      if (!(entry.flags & kFixedValue)) entry.value = base + reinterpret_cast<std::uintptr_t>(entry.value);
    }
    entry.flags = flags;
  }
  pointing_ = true;
  return entries_.all();
}

}  // namespace quill::http2
