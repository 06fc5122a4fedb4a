#pragma once

#include <string>
#include <string_view>

namespace quill::app {

// The banner printed once before the supervisor loop starts: what is published, and the key to register.
std::string bannerText(std::string_view domain, std::string_view targetDescription, std::string_view keyText);

}  // namespace quill::app
