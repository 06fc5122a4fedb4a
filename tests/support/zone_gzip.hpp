#pragma once

#include <string>
#include <string_view>

namespace quill::test {

// A valid gzip member holding `data` in stored (uncompressed) deflate blocks: enough for a client to
// decode, with no compression library in the tests.
std::string gzipStored(std::string_view data);

}  // namespace quill::test
