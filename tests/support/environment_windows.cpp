#include "support/environment.hpp"

#include <cstdlib>

namespace quill::test {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable; Windows keeps no empty variables.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace quill::test
