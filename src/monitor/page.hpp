#pragma once

#include <string>
#include <string_view>

namespace quill::monitor {

// The page, its script and its style sheet, all served by the program itself: the page names no outside
// resource, and the Content-Security-Policy allows no other.
std::string pageHtml(std::string_view token);
std::string_view pageScript();
std::string_view pageStyle();

}  // namespace quill::monitor
