#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <string>
#include <string_view>

namespace quill::site {

// The Location value for a local path: cleaned ("." and ".." resolved, repeated "/" merged, a trailing "/"
// kept) and percent-escaped wherever a byte could not stand in a URL path as itself (non-ASCII, controls,
// space, "?", "#", "%" ...), so the visitor's agent lands exactly on `path` and never on another host.
std::string redirectLocation(std::string_view path);

// A redirect to the local `path` with `status`; for GET a short HTML body that links to it.
Task<Result<void>> redirect(http::ResponseWriter& response, const http::Request& request, std::string_view path,
                            int status);

}  // namespace quill::site
