#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quill::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" (the preferred HTTP date form), in UTC, to the second.
std::string formatHttpDate(std::chrono::system_clock::time_point time);
// The same written into `buffer`, for an answer's fields, which copy it: the text is longer than a string holds
// in place.
using HttpDateBuffer = std::array<char, 48>;
std::string_view formatHttpDate(std::chrono::system_clock::time_point time, HttpDateBuffer& buffer);

// Any of the three date forms HTTP recipients accept: the preferred one, the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and C's asctime form ("Sun Nov  6 08:49:37 1994").
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// The current time in the preferred form, formatted once per second: every answer carries it.
std::string_view httpDateNow();

}  // namespace quill::http
