#pragma once

#include <string>
#include <string_view>

namespace quill {

// The text in double quotes, with quotes, backslashes and non-printable characters escaped
// (\n, \t, \x00, \u0085 ...), as messages that name user input show it.
std::string quoted(std::string_view text);

}  // namespace quill
