#pragma once

#include "base/asio.hpp"
#include "http/response_writer.hpp"

#include <string_view>

namespace quill::standin {

// The visitor's answer when no live tunnel connection of the domain can take the request: 502 with
// "no live tunnel for <domain>\n".
Task<> answerNoLiveTunnel(http::ResponseWriter& response, std::string_view domain);

}  // namespace quill::standin
