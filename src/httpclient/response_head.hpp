#pragma once

#include "http/headers.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace quill::httpclient {

// One header block of an answer: an informational (1xx) one or the final one.
struct ResponseHead {
  int status = 0;
  http::Headers headers;

  bool informational() const noexcept { return status >= 100 && status < 200 && status != 101; }
};

// Turns the header lines curl hands over, one at a time, into header blocks and trailers. A status line
// opens a block (also after a followed redirect), an empty line closes it; lines after the final block
// are trailers.
class ResponseHeadParser {
 public:
  // The block that `line` completed, if it did.
  std::optional<ResponseHead> line(std::string_view line);

  bool finalSeen() const noexcept { return finalSeen_; }
  http::Headers trailers() const;

 private:
  static void field(std::vector<http::Header>& into, std::string_view line);

  int status_ = 0;
  std::vector<http::Header> fields_;  // of the open block, kept mutable for folded lines
  bool inBlock_ = false;
  bool finalSeen_ = false;
  std::vector<http::Header> trailers_;
};

}  // namespace quill::httpclient
