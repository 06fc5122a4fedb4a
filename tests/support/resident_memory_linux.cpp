/*
 * Finds the VmRSS line, given in kB, and converts it to bytes; without that line the result is 0.
 */
#include "support/resident_memory.hpp"

#include <fstream>
#include <string>

namespace quill::test {

std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace quill::test
