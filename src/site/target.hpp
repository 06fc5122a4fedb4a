#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"
#include "http/handler.hpp"

#include <string>
#include <string_view>

namespace quill::site {

struct Site {
  http::HandlerPtr handler;
  std::string description;  // for the banner: the URL's text form, or "the folder " and the absolute path
};

// A port (1 to 5 digits), an "http://" or "https://" address, or a folder, tested in that order.
Result<Site> target(asio::any_io_executor executor, std::string_view text);

// The handler wrapped by the visit log.
http::HandlerPtr logged(http::HandlerPtr handler);

}  // namespace quill::site
