#pragma once

#include <optional>
#include <string>

namespace quill::test {

// Sets the process's environment variable, or removes it when `value` is empty-handed.
void setVariable(const std::string& name, const std::optional<std::string>& value);

// Ctrl+C to this process as the user's terminal hands it over: SIGINT, or on Windows the console's control event
// (through the handler the console would call, which needs no console to be there).
void pressCtrlC();

// True for a Windows program running under Wine, whose stand-ins for some of Windows's parts do less.
bool underWine();

}  // namespace quill::test
