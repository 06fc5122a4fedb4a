#pragma once

#include <chrono>
#include <string_view>

namespace quill::app {

using namespace std::chrono_literals;

inline constexpr std::chrono::nanoseconds kDefaultListInterval = 600s;

// The span a QIL_TUNNEL_LIST_SECONDS text names: an optional "+" or "-", then decimal digits, nothing else.
// Anything else, a count beyond the signed 64-bit range or below 1 gives kDefaultListInterval. A count of
// seconds whose nanoseconds overflow 64 bits is held as the longest span there is.
std::chrono::nanoseconds parseListInterval(std::string_view seconds);

// QIL_TUNNEL_LIST_SECONDS as parseListInterval reads it, looked up once, at the first call.
std::chrono::nanoseconds configuredListInterval();

}  // namespace quill::app
