#include "qwin/head.hpp"

#include "qwin/errors.hpp"
#include "qwin/wire.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace quill::qwin {
namespace {

constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max();

// One length-prefixed byte string from the front of `rest`, which moves past it.
std::optional<std::string> takeString(ByteView& rest) {
  if (rest.size() < 2) return std::nullopt;
  const std::size_t length = getU16(rest.data());
  if (rest.size() - 2 < length) return std::nullopt;
  std::string text(asText(rest.subspan(2, length)));
  rest = rest.subspan(2 + length);
  return text;
}

void putString(Bytes& out, const std::string& text) {
  putU16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Result<Bytes> encodeHead(const Fields& fields) {
  // The count is 16 bits; so many fields could never fit one record, but a wrapped count would be a lie.
  if (fields.size() > kMaxFieldPart) return Error(std::string(kTooManyFields));
  std::size_t size = 3;
  for (const auto& field : fields) {
    if (field.name.size() > kMaxFieldPart || field.value.size() > kMaxFieldPart) {
      return Error(std::string(kFieldTooLong));
    }
    size += 4 + field.name.size() + field.value.size();
  }
  Bytes out;
  out.reserve(size);
  out.push_back(kHead);
  putU16(out, static_cast<std::uint16_t>(fields.size()));
  for (const auto& field : fields) {
    putString(out, field.name);
    putString(out, field.value);
  }
  return out;
}

Result<Fields> decodeHead(ByteView record) {
  if (record.size() < 3 || record[0] != kHead) return Error(std::string(kExpectedHead));
  const std::size_t count = getU16(record.data() + 1);
  ByteView rest = record.subspan(3);
  Fields fields;
  fields.reserve(std::min(count, rest.size() / 4));  // a hostile count must not reserve more than can follow
  for (std::size_t i = 0; i < count; ++i) {
    auto name = takeString(rest);
    if (!name) return Error(std::string(kHeadCutShort));
    auto value = takeString(rest);
    if (!value) return Error(std::string(kHeadCutShort));
    fields.push_back({std::move(*name), std::move(*value)});
  }
  return fields;
}

}  // namespace quill::qwin
