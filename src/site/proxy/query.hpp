#pragma once

#include <string>
#include <string_view>

namespace quill::site {

// The query as the proxy passes it on: unchanged when clean; when it holds a ";" or a "%" that does not
// start a two-hex-digit escape, rebuilt from the name=value pairs that parse, sorted by name (stable for
// repeated names), each part escaped anew. Servers that split queries differently then cannot be made to
// see parameters the visitor's query seemed not to hold.
std::string cleanQuery(std::string_view query);

}  // namespace quill::site
