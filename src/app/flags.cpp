/*
 * Reads command-line flags into variables the caller registered beforehand. Defining a flag stores
 * its default in the target at once, and parsing then overwrites targets from left to right until
 * the first positional argument, a help request or a failure. Numbers go through a hand-written
 * reader that handles base prefixes, underscores and 64-bit overflow. The usage listing is built
 * from the same table of definitions.
 */
#include "app/flags.hpp"

#include <limits>
#include <optional>
#include <string_view>

#include "base/quote.hpp"

namespace quill::app {
namespace {

enum class NumberFault { none, syntax, range };

struct Number {
  std::int64_t value = 0;
  NumberFault fault = NumberFault::none;
};

// Setting bit 0x20 turns "X" (0x58) into "x" (0x78). Other characters change too, but only letters
// land in a-z, so callers must compare the result with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or a base prefix from a digit, and never end the number.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1f" through.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore as well as a doubled one, as in "1__2".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude after the sign, with the base taken from the prefix. An overflow is reported as soon as it
// happens, before any later bad character, as Go's reader does.
Number parseMagnitude(std::string_view s, std::uint64_t& magnitude) {
  if (s.empty()) return {0, NumberFault::syntax};
  // The underscore check needs the text with its prefix, which is cut off below.
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" therefore falls to the octal
    // branch, where "x" is no valid digit.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "010" gives 8 and "08" is a syntax fault. For "0" alone
      // nothing is left to loop over and the result stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr auto maxValue = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with the base no longer fits: 1844674407370955162 for base 10.
  const std::uint64_t cutoff = maxValue / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return {0, NumberFault::syntax};
    }
    if (digit >= base) return {0, NumberFault::syntax};
    if (n >= cutoff) return {0, NumberFault::range};
    n *= base;
    const std::uint64_t next = n + digit;
    // The product may fit while the sum wraps: 18446744073709551610 + 6 becomes 0, which is less
    // than n.
    if (next < n) return {0, NumberFault::range};
    n = next;
  }
  if (underscores && !underscoresOk(whole)) return {0, NumberFault::syntax};
  // Written only on success; the returned Number carries just the fault state, not the value.
  magnitude = n;
  return {};
}

Number parseInt64(std::string_view s) {
  if (s.empty()) return {0, NumberFault::syntax};
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const Number unsignedPart = parseMagnitude(s, magnitude);
  if (unsignedPart.fault != NumberFault::none) return unsignedPart;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is accepted.
  if (!negative && magnitude >= limit) return {0, NumberFault::range};
  if (negative && magnitude > limit) return {0, NumberFault::range};
  // Two's complement negation in unsigned arithmetic also covers the lowest value, -2^63.
  const std::uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  return {static_cast<std::int64_t>(bits), NumberFault::none};
}

// Only these spellings count; "yes" or "tRUE" gives nothing.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string typeWord(const std::variant<std::string*, bool*, std::int64_t*>& target) {
  if (std::holds_alternative<std::string*>(target)) return "string";
  if (std::holds_alternative<std::int64_t*>(target)) return "int";
  return "";
}

FlagParse failed(std::string message) {
  FlagParse result;
  result.outcome = FlagParse::Outcome::failed;
  result.failure = std::move(message);
  return result;
}

}  // namespace

// The set keeps the pointer, so the target must outlive every later parse. Defining the same name
// again replaces the earlier entry.
void FlagSet::defineString(std::string name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  // An empty text makes the listing leave out the "(default ...)" note.
  std::string shown = defaultValue.empty() ? std::string() : quill::quoted(defaultValue);
  flags_[std::move(name)] = Flag{target, std::move(shown), std::move(help)};
}

void FlagSet::defineBool(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  flags_[std::move(name)] = Flag{target, defaultValue ? "true" : "", std::move(help)};
}

void FlagSet::defineInt(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help) {
  *target = defaultValue;
  flags_[std::move(name)] = Flag{target, defaultValue == 0 ? "" : std::to_string(defaultValue), std::move(help)};
}

FlagParse FlagSet::parse(std::span<const std::string> args) {
  // Index of the next unread argument; whatever remains from here on is positional at the end.
  std::size_t at = 0;
  while (at < args.size()) {
    const std::string& arg = args[at];
    // "-" alone, and anything not starting with "-", is the first positional argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      // "--" is consumed itself and ends the flags, so in "-- -x" the "-x" is positional.
      if (arg.size() == 2) {
        ++at;
        break;
      }
    }
    std::string name = arg.substr(hyphens);
    // Catches "---x" and "-=x". Targets set by earlier arguments keep their new values when
    // parsing fails.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failed("bad flag syntax: " + arg);
    ++at;

    std::optional<std::string> value;
    // Splits at the first "=", so "-name=a=b" gives "a=b". "-name=" gives an empty value, which is
    // still a value and takes no further argument.
    if (const auto equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const auto found = flags_.find(name);
    // Help is looked for only after the table, so a flag defined as "h" or "help" takes
    // precedence.
    if (found == flags_.end()) {
      if (name == "help" || name == "h") {
        FlagParse help;
        help.outcome = FlagParse::Outcome::help;
        return help;
      }
      return failed("flag provided but not defined: -" + name);
    }

    auto& target = found->second.target;
    if (auto* flag = std::get_if<bool*>(&target)) {
      // A boolean takes no separate value; only "-flag=value" sets one explicitly.
      if (!value) {
        **flag = true;
        continue;
      }
      const auto parsed = parseBool(*value);
      if (!parsed) return failed("invalid boolean value " + quill::quoted(*value) + " for -" + name + ": parse error");
      **flag = *parsed;
      continue;
    }
    if (!value) {
      if (at == args.size()) return failed("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" can pass a negative number.
      value = args[at++];
    }
    if (auto* flag = std::get_if<std::string*>(&target)) {
      **flag = *value;
      continue;
    }
    const Number number = parseInt64(*value);
    if (number.fault != NumberFault::none) {
      const char* reason = number.fault == NumberFault::range ? "value out of range" : "parse error";
      return failed("invalid value " + quill::quoted(*value) + " for flag -" + name + ": " + reason);
    }
    *std::get<std::int64_t*>(target) = number.value;
  }
  FlagParse result;
  result.args.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  return result;
}

std::string FlagSet::defaults() const {
  std::string listing;
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (const auto type = typeWord(flag.target); !type.empty()) entry += " " + type;
    // A one-letter flag without a type keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Each line break in the help text is followed by the indent, keeping later lines aligned with
    // the first.
    for (const char c : flag.help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (!flag.defaultText.empty()) entry += " (default " + flag.defaultText + ")";
    listing += entry + "\n";
  }
  return listing;
}

}  // namespace quill::app
