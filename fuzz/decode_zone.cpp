// The list decoder on arbitrary bodies, against Boost.JSON's own document reader: both refuse the same malformed
// documents, and where no object repeats a key (the document reader keeps only the last of a repeated key), the
// list read off the document tree by the list's rules is exactly what the decoder gave. A decoded list encodes
// and decodes back to itself.

#include "zone/zone.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace json = boost::json;
using quill::zone::NameEntry;
using quill::zone::Zone;

json::parse_options rules() {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  return options;
}

// Counts the keys of every object as the text holds them, repeats included.
struct KeyCounter {
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  std::size_t keys = 0;
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) {
    ++keys;
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

std::size_t keysInTree(const json::value& value) {
  std::size_t keys = 0;
  if (const auto* object = value.if_object()) {
    keys += object->size();
    for (const auto& member : *object) keys += keysInTree(member.value());
  } else if (const auto* array = value.if_array()) {
    for (const auto& item : *array) keys += keysInTree(item);
  }
  return keys;
}

// One code point of UTF-8 at `at`, or nothing for a malformed sequence (taken one byte at a time).
std::optional<char32_t> codePoint(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) {
    ++at;
    return std::nullopt;
  }
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return std::nullopt;
    }
    c = (c << 6) | (next & 0x3F);
  }
  at += length;
  return c;
}

// A record key names a field exactly or under Unicode's simple case folding, where "s" also folds with the long
// s (U+017F) and "k" with the Kelvin sign (U+212A).
bool namesField(std::string_view key, std::string_view field) {
  if (key == field) return true;
  std::size_t at = 0;
  for (char wanted : field) {
    if (at == key.size()) return false;
    auto c = codePoint(key, at);
    if (!c) return false;
    char32_t folded = *c;
    if (folded >= 'A' && folded <= 'Z') folded += 'a' - 'A';
    if (folded == 0x17F) folded = 's';
    if (folded == 0x212A) folded = 'k';
    if (folded != static_cast<char32_t>(wanted)) return false;
  }
  return at == key.size();
}

// A list read off a document tree into `list`, or false for a value of the wrong type. As in Go, whose reading
// the list's format follows, a second key for the same field reuses the items of the first: a null item keeps
// what the earlier list had in its place.
bool readTextList(const json::value& value, std::vector<std::string>& list) {
  if (value.is_null()) {
    list.clear();
    return true;
  }
  const auto* array = value.if_array();
  if (!array) return false;
  list.resize(std::max(list.size(), array->size()));
  for (std::size_t i = 0; i < array->size(); ++i) {
    const auto& item = (*array)[i];
    if (const auto* text = item.if_string()) {
      list[i].assign(text->data(), text->size());
    } else if (!item.is_null()) {
      return false;
    }
  }
  list.resize(array->size());
  return true;
}

std::optional<NameEntry> nameEntry(const json::value& value) {
  NameEntry entry;
  if (value.is_null()) return entry;
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  for (const auto& member : *object) {
    const std::string_view key(member.key().data(), member.key().size());
    const auto& field = member.value();
    if (namesField(key, "hosted")) {
      if (field.is_bool()) {
        entry.Hosted = field.get_bool();
      } else if (!field.is_null()) {
        return std::nullopt;
      }
    } else if (namesField(key, "tunnel")) {
      if (const auto* text = field.if_string()) {
        entry.Tunnel.assign(text->data(), text->size());
      } else if (!field.is_null()) {
        return std::nullopt;
      }
    }
  }
  return entry;
}

std::optional<Zone> zoneFromTree(const json::value& document) {
  Zone zone;
  if (document.is_null()) return zone;
  const auto* object = document.if_object();
  if (!object) return std::nullopt;
  for (const auto& member : *object) {
    const std::string_view key(member.key().data(), member.key().size());
    const auto& value = member.value();
    if (namesField(key, "gateways") || namesField(key, "qwin")) {
      if (!readTextList(value, namesField(key, "gateways") ? zone.Gateways : zone.QWIN)) return std::nullopt;
    } else if (namesField(key, "names")) {
      if (value.is_null()) {
        zone.Names.clear();
        continue;
      }
      const auto* names = value.if_object();
      if (!names) return std::nullopt;
      for (const auto& name : *names) {
        auto entry = nameEntry(name.value());
        if (!entry) return std::nullopt;
        zone.Names[std::string(name.key().data(), name.key().size())] = std::move(*entry);
      }
    }
  }
  return zone;
}

std::string encoded(const Zone& zone) {
  json::object document;
  json::array gateways(zone.Gateways.begin(), zone.Gateways.end());
  json::array qwin(zone.QWIN.begin(), zone.QWIN.end());
  json::object names;
  for (const auto& [domain, entry] : zone.Names) names[domain] = {{"hosted", entry.Hosted}, {"tunnel", entry.Tunnel}};
  document["gateways"] = std::move(gateways);
  document["qwin"] = std::move(qwin);
  document["names"] = std::move(names);
  return json::serialize(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill;
  const ByteView body(data, size);
  const std::string_view text = asText(body);
  auto decoded = zone::decodeZone(body);

  json::error_code ec;
  json::value tree = json::parse(text, ec, {}, rules());
  if (ec) {
    // Malformed for the document reader, malformed for the decoder, with the reader's own words.
    if (decoded || decoded.error().message().rfind("json: " + ec.message(), 0) != 0) std::abort();
    return 0;
  }
  if (!decoded && decoded.error().message().rfind("json: cannot decode ", 0) != 0) std::abort();

  json::basic_parser<KeyCounter> counter(rules());
  counter.write_some(false, text.data(), text.size(), ec);
  if (ec) std::abort();
  if (counter.handler().keys == keysInTree(tree)) {
    const auto expected = zoneFromTree(tree);
    if (expected.has_value() != decoded.has_value()) std::abort();
    if (expected && *expected != *decoded) std::abort();
  }

  if (decoded) {
    const std::string again = encoded(*decoded);
    auto redecoded = zone::decodeZone(asBytes(again));
    if (!redecoded || *redecoded != *decoded) std::abort();
  }
  return 0;
}
