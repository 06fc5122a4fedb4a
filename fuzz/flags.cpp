// The command line as the program reads it, on arbitrary arguments (the input split at NUL bytes): the flag parser
// with the program's three flags, then the domain check on the first positional argument, and the list interval's
// reading of its environment variable on the last argument; a second positional argument that is an address is
// read as the local server's URL.
//
// The parser either fails with one line in one of its forms or hands back the arguments after the flags unchanged;
// an integer it accepts is the one the standard library reads from the same text (decimal and 0x forms without
// underscores), and one it refuses as out of range is out of range there too. An accepted domain is the pattern's,
// normalises to itself, and for ASCII arguments agrees with the pattern matched by std::regex. An address that
// parses has a text form that, where it parses, gives the same text.

#include "app/domain.hpp"
#include "app/flags.hpp"
#include "app/list_interval.hpp"
#include "app/options.hpp"
#include "site/proxy/target_url.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quill::app::FlagParse;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What the standard library reads from a -connections value, when the value is in a form both readers share:
// an optional sign, then decimal digits not starting with 0, or "0x" and hex digits. Nothing for other forms.
struct Reference {
  bool inRange = false;
  std::int64_t value = 0;
};
std::optional<Reference> referenceInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.empty() || text[0] == '0') {
    return std::nullopt;
  }
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  // Read with the sign in place, so that -9223372036854775808 is in range and 9223372036854775808 is not.
  const std::string signedText = (negative ? "-" : "") + std::string(text);
  Reference reference;
  const auto [end, fault] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), reference.value, base);
  if (end != signedText.data() + signedText.size() && fault == std::errc()) return std::nullopt;
  reference.inRange = fault == std::errc();
  return reference;
}

// The values of the -connections flags in the arguments, in order, as the parser takes them: after "=" or as
// the next argument.
std::vector<std::string> connectionsValues(const std::vector<std::string>& args) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    const auto equals = arg.find('=', 1);
    const std::string_view name = arg.substr(0, equals);
    if (name == "connections") {
      if (equals != std::string_view::npos) {
        values.emplace_back(arg.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        values.push_back(args[++i]);
      }
    } else if (name == "key" && equals == std::string_view::npos) {
      ++i;
    }
  }
  return values;
}

bool readableInRange(const std::string& value) {
  const auto reference = referenceInteger(value);
  return reference && reference->inRange;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill::app;
  static const std::regex pattern("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.[a-z]{2,24}$");

  std::vector<std::string> args;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at <= input.size();) {
    const auto end = std::min(input.find('\0', at), input.size());
    args.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }

  Options options;
  FlagSet flags;
  defineFlags(flags, options);
  const FlagParse parsed = flags.parse(args);
  switch (parsed.outcome) {
    case FlagParse::Outcome::help:
      return 0;
    case FlagParse::Outcome::failed: {
      const std::string& message = parsed.failure;
      const bool known = startsWith(message, "flag provided but not defined: -") ||
                         startsWith(message, "flag needs an argument: -") ||
                         startsWith(message, "invalid value ") || startsWith(message, "invalid boolean value ") ||
                         startsWith(message, "bad flag syntax: ");
      if (!known || message.empty()) std::abort();
      // Some -connections value was refused: not all of them read fine.
      if (startsWith(message, "invalid value ")) {
        const auto values = connectionsValues(args);
        if (std::all_of(values.begin(), values.end(), readableInRange)) std::abort();
      }
      return 0;
    }
    case FlagParse::Outcome::parsed:
      break;
  }

  // What follows the flags is handed on untouched.
  if (parsed.args.size() > args.size() ||
      !std::equal(parsed.args.begin(), parsed.args.end(), args.end() - static_cast<std::ptrdiff_t>(parsed.args.size()))) {
    std::abort();
  }
  // The last -connections value counts.
  if (const auto values = connectionsValues(args); !values.empty()) {
    const auto reference = referenceInteger(values.back());
    if (reference && (!reference->inRange || reference->value != options.connections)) std::abort();
  }
  const int count = options.connectionCount();
  if (count < 1 || count > 4) std::abort();

  if (!parsed.args.empty()) {
    const std::string& argument = parsed.args.front();
    const auto domain = normalizedDomain(argument);
    if (domain) {
      if (!std::regex_match(*domain, pattern) || normalizedDomain(*domain) != domain) std::abort();
    }
    const bool ascii = std::all_of(argument.begin(), argument.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) {
      std::string_view trimmed = argument;
      if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
      if (domain.has_value() != std::regex_match(asciiLower(trimmed), pattern)) std::abort();
    }

    // The target argument, when it is an address: its normal text form reads back as itself, where it reads
    // back at all (as in Go, raw bytes beyond ASCII in an IPv6 zone come out escaped, and a zone may not escape
    // them).
    if (parsed.args.size() > 1) {
      const std::string& target = parsed.args[1];
      if (startsWith(target, "http://") || startsWith(target, "https://")) {
        if (const auto url = quill::site::parseTargetUrl(target)) {
          const std::string text = url->text();
          const auto again = quill::site::parseTargetUrl(text);
          if (again && (again->text() != text || again->escapedHost() != url->escapedHost())) std::abort();
        }
      }
    }

    const auto interval = parseListInterval(parsed.args.back());
    if (interval < std::chrono::seconds(1)) std::abort();
  }
  return 0;
}
