#pragma once

#include <cstdint>
#include <string>

#include "app/flags.hpp"

namespace quill::app {

// The program's three flags.
struct Options {
  std::string keyPath;
  bool quiet = false;
  std::int64_t connections = 2;

  // The connection count handed on: the -connections value clamped to 1..4, silently.
  int connectionCount() const;
};

// Defines -connections, -key and -quiet on `flags`, storing into `options`.
void defineFlags(FlagSet& flags, Options& options);

}  // namespace quill::app
