#pragma once

#include "base/bytes.hpp"

#include <cstddef>
#include <string_view>

namespace quill::site {

// How many leading bytes the sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// The content type that the first bytes of a file show, after the WHATWG MIME sniffing rules (HTML and XML
// markers, PDF, images, audio and video, fonts, archives), else "text/plain; charset=utf-8" for text
// without binary bytes, else "application/octet-stream".
std::string_view sniffContentType(ByteView head);

}  // namespace quill::site
