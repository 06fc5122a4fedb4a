#pragma once

#include "http/request.hpp"

#include <nghttp2/nghttp2.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::standin {

// A visitor's request as the header block of an HTTP/2 request to the program: ":scheme" "https", ":authority"
// the domain, names in lower case, and without the fields that belong to the visitor's own connection
// (Connection and what it names, Keep-Alive, Transfer-Encoding, Upgrade, Host, Expect, a TE other than
// "trailers"), which HTTP/2 forbids or which the visitor port has already dealt with.
class ForwardedFields {
 public:
  ForwardedFields(const http::Request& request, std::string_view domain);

  // Valid while this object lives; nghttp2 copies them when the request is submitted.
  std::span<const nghttp2_nv> fields() const noexcept { return nv_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<nghttp2_nv> nv_;
};

}  // namespace quill::standin
