#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quill::app {

// The outcome of parsing a command line's flags.
struct FlagParse {
  enum class Outcome { parsed, help, failed };
  Outcome outcome = Outcome::parsed;
  std::string failure;            // the one-line message when `failed`
  std::vector<std::string> args;  // what follows the flags
};

// A command-line flag parser that behaves like Go's `flag` package, which users of this kind of tool know:
// "-flag" or "--flag", "-flag=value", "-flag value" for flags that take a value, "--" ends the flags, and
// parsing stops at the first argument that is not a flag. Integers read like strconv.ParseInt(s, 0, 64).
class FlagSet {
 public:
  // Each definition stores its default in `*target` at once; parsing overwrites it. Targets must outlive the set.
  void defineString(std::string name, std::string* target, std::string defaultValue, std::string help);
  void defineBool(std::string name, bool* target, bool defaultValue, std::string help);
  void defineInt(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help);

  FlagParse parse(std::span<const std::string> args);

  // The defaults listing, sorted by name: "  -name type\n    \thelp (default x)\n" for each flag.
  std::string defaults() const;

 private:
  struct Flag {
    std::variant<std::string*, bool*, std::int64_t*> target;
    std::string defaultText;  // empty when the default is its type's zero value
    std::string help;
  };
  std::map<std::string, Flag> flags_;
};

}  // namespace quill::app
