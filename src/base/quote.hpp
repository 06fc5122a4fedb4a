#pragma once

#include <string>
#include <string_view>

namespace quill {

// The text in double quotes, with quotes, backslashes and every character that is not printable in
// Unicode's sense (see isPrintable) escaped: \n, \t, \x00, \u00a0, \u200b, \U000f0000, and \x.. for each byte
// that is not valid UTF-8. Messages that name user input show it so, as Go's strconv.Quote would.
std::string quoted(std::string_view text);

}  // namespace quill
