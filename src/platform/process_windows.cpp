#include "platform/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/windows_text.hpp"

namespace quill::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  // argv holds the arguments in the legacy code page, which loses what it cannot represent; the wide command
  // line keeps every character.
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(utf8FromWide(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

void prepareConsole() {
  ::SetConsoleOutputCP(CP_UTF8);
  // Binary mode: a line feed stays one byte, so every line is the same bytes as on other systems.
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace quill::platform
