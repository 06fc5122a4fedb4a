#pragma once

// The program's built-in values, in one place.

#include <string_view>

namespace quill::app {

inline constexpr std::string_view kVersion = "1.2.0";
inline constexpr std::string_view kUserAgent = "QuillmereTunnel/1.2.0";
inline constexpr std::string_view kExampleDomain = "my-site.qil";
inline constexpr std::string_view kRegistrySite = "https://registry.quillmere.net";
inline constexpr std::string_view kPrimaryListURL = "https://list.quillmere.net/v1/zone";
inline constexpr std::string_view kFallbackListURL = "https://list-fallback.quillmere.net/v1/zone";
// The list-signing keys, oldest first (public keys only).
inline constexpr std::string_view kListKeys =
    "PLACEHOLDER0,PLACEHOLDER1,PLACEHOLDER2";

}  // namespace quill::app
