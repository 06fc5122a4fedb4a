#pragma once

#include <string>
#include <string_view>

namespace quill::app {

// The serving cycle's status lines for the user, without their line feed.

// "Live: qwin://<domain> is served from this computer. ..."
std::string liveLine(std::string_view domain);
// "The connection to the Quillmere web dropped. Reconnecting…" (60 bytes, ending in U+2026).
std::string_view droppedLine();
// "The Quillmere web refused this computer: <reason>", with the reason's control characters escaped.
std::string refusalLine(std::string_view reason);

}  // namespace quill::app
