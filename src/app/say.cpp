/*
 * Prints a status line unless it equals the last one printed.
 */
#include "app/say.hpp"

namespace quill::app {

Say::Say(Printer print) : print_(std::move(print)) {}

void Say::operator()(std::string_view text) {
  if (text == lastSaid_) return;
  print_(text);
  lastSaid_ = text;
}

}  // namespace quill::app
