#pragma once

// The program's built-in values, in one place.

#include <string_view>

namespace quill {

inline constexpr std::string_view kVersion = "1.2.0";
inline constexpr std::string_view kUserAgent = "QuillmereTunnel/1.2.0";
inline constexpr std::string_view kExampleDomain = "my-site.qil";
inline constexpr std::string_view kRegistrySite = "https://registry.quillmere.net";
inline constexpr std::string_view kPrimaryListURL = "https://list.quillmere.net/v1/zone";
inline constexpr std::string_view kFallbackListURL = "https://list-fallback.quillmere.net/v1/zone";
// The list-signing keys, oldest first (public keys only).
inline constexpr std::string_view kListKeys =
    "KCEaFNh3pBUC1TVgjRaxiLRNip4JYMpFkBNNQ+6ABEQ=,"
    "BSsF6alxwN/SSriNLNttIMBRkTvDzPPKWDFepQ/HUj0=,"
    "M8D/r4iUpATTVDsEaanYCr+gL5N+hdUM/Bx1wO8I5oM=";

}  // namespace quill
