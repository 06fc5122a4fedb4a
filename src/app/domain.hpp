#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::app {

// The domain argument in its normalised form (one trailing "." removed, lower case by Unicode's simple mapping),
// or nothing when that form is not one label and a top-level label: a first label of 1 to 63 characters from
// a-z, 0-9 and "-" that neither begins nor ends with "-", then a second of 2 to 24 letters a-z.
std::optional<std::string> normalizedDomain(std::string_view argument);

}  // namespace quill::app
