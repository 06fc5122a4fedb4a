#pragma once

#include "base/asio.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "site/folder/file_cache.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quill::site {

// Answers `request` with the content of `file` (`size` bytes, named `name`, modified at `modified`; the epoch
// when unknown): Content-Type from the name's extension or else from the first bytes, Last-Modified,
// conditional requests (304, 412), byte ranges (206, several as multipart/byteranges, 416), Accept-Ranges
// and Content-Length; for HEAD the headers alone. The body is read piece by piece as the visitor takes it,
// never whole. When the file cannot be read to the announced length, or the visitor goes away, the answer
// is aborted rather than ended short.
// As far as the answer can go without waiting it is given here: nothing comes back when it is complete (a
// small file the writer takes at once, a 304 or 412, a HEAD), else the task that completes it, which holds
// `file` and is to be awaited while `response` and `request` live. A small answer so costs no coroutine frame.
std::optional<Task<>> serveContent(http::ResponseWriter& response, const http::Request& request,
                                   std::string_view name, std::chrono::system_clock::time_point modified,
                                   std::uint64_t size, FileContent file);

}  // namespace quill::site
