#pragma once

#include <string>
#include <string_view>

namespace quill::standin {

// The domain a visitor's Host or ":authority" asks for: the port removed, lower case, and a trailing
// ".localhost" removed (so that site.qil.localhost reaches site.qil from a browser on this computer).
std::string visitorHost(std::string_view authority);

}  // namespace quill::standin
