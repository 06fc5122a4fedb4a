#pragma once

#include <string_view>

namespace quill::http2 {

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted once per second.
std::string_view httpDateNow();

}  // namespace quill::http2
