#include "platform/process.hpp"

namespace quill::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepareConsole() {}

}  // namespace quill::platform
