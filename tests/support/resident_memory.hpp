#pragma once

#include <cstddef>

namespace quill::test {

// The resident set size of this process, in bytes (from /proc: Linux only).
std::size_t residentBytes();

// AddressSanitizer keeps freed memory in quarantine, so the resident set says nothing about bounds there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSetShowsBounds = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentSetShowsBounds = false;
#else
inline constexpr bool kResidentSetShowsBounds = true;
#endif
#else
inline constexpr bool kResidentSetShowsBounds = true;
#endif

}  // namespace quill::test
