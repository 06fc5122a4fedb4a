/*
 * Changes the test process itself: its environment variables, and a SIGINT it raises in place of
 * Ctrl+C.
 */
#include "support/environment.hpp"

#include <csignal>
#include <cstdlib>

namespace quill::test {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  // An empty string still sets the variable; only nullopt removes it.
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void pressCtrlC() { std::raise(SIGINT); }

bool underWine() { return false; }

}  // namespace quill::test
