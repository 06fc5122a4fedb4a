/*
 * Assembles the usage text as one string: a version headline, three indented example commands
 * built by a shared helper, a blank line, then the listing the flag set supplies.
 */
#include "app/usage.hpp"

#include <string_view>

#include "base/defaults.hpp"

namespace quill::app {
namespace {

std::string exampleLine(std::string_view target, std::string_view explanation) {
  std::string line = "  quillmere-tunnel ";
  line += kExampleDomain;
  line += ' ';
  line += target;
  // The target column is 24 characters wide, so the explanations line up.
  if (target.size() < 24) line.append(24 - target.size(), ' ');
  line += explanation;
  line += '\n';
  return line;
}

}  // namespace

std::string usageText(const FlagSet& flags) {
  std::string text = "Quillmere Tunnel ";
  text += kVersion;
  text += " serves a site on the Quillmere web from this computer.\n\n";
  text += exampleLine("8080", "a server running here, on port 8080");
  text += exampleLine("http://localhost:8080", "the same");
  text += exampleLine("./my-site", "a folder of files");
  text += '\n';
  text += flags.defaults();
  return text;
}

}  // namespace quill::app
