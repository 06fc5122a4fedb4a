#pragma once

#include <string>

#include "app/flags.hpp"

namespace quill::app {

// The usage text: what the program does, three examples, then the flags' defaults listing.
std::string usageText(const FlagSet& flags);

}  // namespace quill::app
