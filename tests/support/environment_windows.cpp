#include "support/environment.hpp"

#include <windows.h>

#include <cstdlib>

#include "platform/console_control.hpp"

namespace quill::test {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable; Windows keeps no empty variables.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

void pressCtrlC() { platform::handleConsoleControl(CTRL_C_EVENT); }

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace quill::test
