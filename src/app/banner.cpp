/*
 * Appends the fixed wording, the domain, the target and the key in reading order to one string,
 * ending with a blank line.
 */
#include "app/banner.hpp"

#include "base/defaults.hpp"

namespace quill::app {

std::string bannerText(std::string_view domain, std::string_view targetDescription, std::string_view keyText) {
  std::string text = "Quillmere Tunnel ";
  text += kVersion;
  text += ": ";
  text += domain;
  text += " from ";
  text += targetDescription;
  text += "\n\nThis computer's key for ";
  text += domain;
  text += ":\n\n  ";
  text += keyText;
  text += "\n\n";
  return text;
}

}  // namespace quill::app
