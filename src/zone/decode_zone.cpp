#include "zone/zone.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quill::zone {
namespace {

namespace json = boost::json;

// Where the next value goes. `ignored` covers keys nobody reads; their values are skipped whole.
enum class Target { none, document, gateways, qwin, names, nameEntry, listItem, hosted, tunnel, ignored };

// The containers the reader is inside of; the list has no deeper levels than these.
enum class Scope { document, zone, list, names, entry };

std::string_view describe(Target target) {
  switch (target) {
    case Target::document: return "the list (an object)";
    case Target::gateways: return "gateways (a list of text)";
    case Target::qwin: return "qwin (a list of text)";
    case Target::names: return "names (a map of name entries)";
    case Target::nameEntry: return "a names entry (an object)";
    case Target::listItem: return "a list item (text)";
    case Target::hosted: return "hosted (a boolean)";
    case Target::tunnel: return "tunnel (text)";
    default: return "nothing";
  }
}

// Keys of the record match exactly or else without regard to case, as simple Unicode case folding has it:
// next to ASCII, 's' also folds with the long s (U+017F). `name` is lower-case letters without a 'k', which
// would fold with the Kelvin sign too.
bool keyMatches(std::string_view key, std::string_view name) {
  if (key == name) return true;
  std::size_t at = 0;
  for (char wanted : name) {
    if (at == key.size()) return false;
    const char c = key[at];
    if ((c | 0x20) == wanted) {
      ++at;
    } else if (wanted == 's' && key.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else {
      return false;
    }
  }
  return at == key.size();
}

// Fills a Zone straight from the parser's events, so no document tree is ever built. A value of the wrong
// type is remembered and skipped, and the reading goes on: a malformed document reports its syntax error
// in preference, as a reader that checks the whole text first would.
class ZoneReader {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  Zone zone;
  std::optional<std::string> typeError;

  bool on_document_begin(json::error_code&) {
    target_ = Target::document;
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    switch (target_) {
      case Target::document: enter(Scope::zone); break;
      case Target::names: enter(Scope::names); break;  // a repeated "names" adds to the map
      case Target::nameEntry: enter(Scope::entry); break;
      default: startSkipping("an object");
    }
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (skipDepth_ > 0) {
      leaveSkipped();
      return true;
    }
    leave();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (target_ == Target::gateways || target_ == Target::qwin) {
      list_ = target_ == Target::gateways ? &zone.Gateways : &zone.QWIN;
      listLength_ = 0;
      enter(Scope::list);
    } else {
      startSkipping("a list");
    }
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skipDepth_ > 0) {
      leaveSkipped();
      return true;
    }
    // A repeated key overwrote the items it reached; the rest of the earlier list goes.
    list_->resize(listLength_);
    leave();
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (skipDepth_ == 0) pending_.append(part.data(), part.size());
    return true;
  }

  bool on_key(json::string_view last, std::size_t, json::error_code&) {
    if (skipDepth_ > 0) return true;
    const std::string_view key = whole(last);
    switch (scopes_[depth_]) {
      case Scope::zone:
        target_ = keyMatches(key, "gateways") ? Target::gateways
                  : keyMatches(key, "qwin")   ? Target::qwin
                  : keyMatches(key, "names")  ? Target::names
                                              : Target::ignored;
        break;
      case Scope::names: {
        // Each key starts a fresh entry; a repeated domain replaces the earlier one whole.
        auto hint = zone.Names.end();
        if (!zone.Names.empty() && std::prev(hint)->first < key) {
          entry_ = &zone.Names.emplace_hint(hint, std::string(key), NameEntry{})->second;
        } else {
          entry_ = &zone.Names[std::string(key)];
          *entry_ = NameEntry{};
        }
        target_ = Target::nameEntry;
        break;
      }
      case Scope::entry:
        target_ = keyMatches(key, "hosted")   ? Target::hosted
                  : keyMatches(key, "tunnel") ? Target::tunnel
                                              : Target::ignored;
        break;
      default: break;
    }
    pending_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (skipDepth_ == 0 && (target_ == Target::tunnel || target_ == Target::listItem)) {
      pending_.append(part.data(), part.size());
    }
    return true;
  }

  bool on_string(json::string_view last, std::size_t, json::error_code&) {
    if (skipDepth_ > 0) return true;
    if (target_ == Target::tunnel) {
      entry_->Tunnel = whole(last);
    } else if (target_ == Target::listItem) {
      listItem() = whole(last);
    } else {
      scalar("a string");
    }
    pending_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return number(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return number(); }
  bool on_double(double, json::string_view, json::error_code&) { return number(); }

  bool on_bool(bool value, json::error_code&) {
    if (skipDepth_ > 0) return true;
    if (target_ == Target::hosted) {
      entry_->Hosted = value;
    } else {
      scalar("a boolean");
    }
    return true;
  }

  bool on_null(json::error_code&) {
    if (skipDepth_ > 0) return true;
    // Null empties a list or a map; it leaves text, booleans, a fresh name entry and the document as they are.
    switch (target_) {
      case Target::gateways: zone.Gateways.clear(); break;
      case Target::qwin: zone.QWIN.clear(); break;
      case Target::names: zone.Names.clear(); break;
      case Target::listItem: listItem(); break;
      default: break;
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::string_view whole(json::string_view last) {
    if (pending_.empty()) return {last.data(), last.size()};
    pending_.append(last.data(), last.size());
    return pending_;
  }

  // The list slot the current item goes to; a repeated key reuses the slots of the earlier list.
  std::string& listItem() {
    if (listLength_ == list_->size()) list_->emplace_back();
    return (*list_)[listLength_++];
  }

  bool number() {
    if (skipDepth_ == 0) scalar("a number");
    return true;
  }

  void scalar(std::string_view kind) {
    if (target_ == Target::listItem) {
      mistyped(kind);
      // The item still takes its slot, so that the next one lands after it inside the list.
      listItem();
    } else if (target_ != Target::ignored) {
      mistyped(kind);
    }
  }

  void startSkipping(std::string_view kind) {
    if (target_ != Target::ignored) mistyped(kind);
    if (target_ == Target::listItem) listItem();
    skipDepth_ = 1;
  }

  void leaveSkipped() {
    if (--skipDepth_ == 0) target_ = scopes_[depth_] == Scope::list ? Target::listItem : Target::none;
  }

  void mistyped(std::string_view kind) {
    if (typeError) return;
    typeError = "json: cannot decode " + std::string(kind) + " into " + std::string(describe(target_));
  }

  void enter(Scope scope) {
    scopes_[++depth_] = scope;
    target_ = scope == Scope::list ? Target::listItem : Target::none;
  }

  void leave() {
    --depth_;
    target_ = scopes_[depth_] == Scope::list ? Target::listItem : Target::none;
  }

  std::array<Scope, 4> scopes_{Scope::document};
  std::size_t depth_ = 0;
  Target target_ = Target::none;
  std::size_t skipDepth_ = 0;
  std::vector<std::string>* list_ = nullptr;
  std::size_t listLength_ = 0;
  NameEntry* entry_ = nullptr;
  std::string pending_;  // a key or string the parser hands over in parts
};

json::parse_options readingRules() {
  json::parse_options options;
  options.max_depth = 10000;          // deep values under unknown keys are still valid lists
  options.allow_invalid_utf8 = true;  // strings are taken as they come; nothing inside them is checked
  return options;
}

}  // namespace

Result<Zone> decodeZone(ByteView body) {
  json::basic_parser<ZoneReader> parser(readingRules());
  json::error_code ec;
  const auto text = asText(body);
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) return Error("json: " + ec.message() + " at offset " + std::to_string(used));
  auto& reader = parser.handler();
  if (reader.typeError) return Error(*reader.typeError);
  return std::move(reader.zone);
}

}  // namespace quill::zone
