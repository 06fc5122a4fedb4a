#pragma once

#include <string>
#include <vector>

namespace quill::platform {

// The command line's arguments after the program's name, as UTF-8 text whatever the system's code page.
std::vector<std::string> programArguments(int argc, char** argv);

// Makes the console show the program's UTF-8 output as it is, line feeds unchanged.
void prepareConsole();

}  // namespace quill::platform
