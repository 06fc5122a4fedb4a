#pragma once

// The record layer's and the control records' own error texts; peers and callers see them byte for byte.

#include <string_view>

namespace quill::qwin {

inline constexpr std::string_view kGatewayClosed = "the gateway closed the connection (an old list of domains?)";
inline constexpr std::string_view kFrameTooLarge = "qwin: frame too large";
inline constexpr std::string_view kRecordDidNotDecrypt = "qwin: a record didn't decrypt";
inline constexpr std::string_view kFieldTooLong = "qwin: field too long";
inline constexpr std::string_view kTooManyFields = "qwin: too many fields";
inline constexpr std::string_view kExpectedHead = "qwin: expected HEAD";
inline constexpr std::string_view kHeadCutShort = "qwin: HEAD cut short";
inline constexpr std::string_view kExpectedEnd = "qwin: expected END";

}  // namespace quill::qwin
