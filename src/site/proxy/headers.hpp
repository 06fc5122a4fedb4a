#pragma once

#include "http/headers.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quill::site {

// How a field's name is compared with the names to remove.
enum class NameMatch {
  exact,  // without regard to case
  // Also with "_" in place of "-": many frameworks take "x_forwarded_for" for "X-Forwarded-For", so a
  // visitor's field spelt that way would pass for one of ours.
  underscoreAlike,
};

// Removes the fields that belong to one connection only: those named in "Connection", then "Connection",
// "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
// "Transfer-Encoding" and "Upgrade", and those named in `alsoRemove`. One pass over the fields, however many
// names "Connection" lists.
void removeHopByHopHeaders(http::Headers& headers, NameMatch match = NameMatch::exact,
                           std::span<const std::string_view> alsoRemove = {});

// The same choice as a test on one field of `headers`, for a copy that leaves them out as it goes.
class HopByHopFields {
 public:
  explicit HopByHopFields(const http::Headers& headers, NameMatch match = NameMatch::exact,
                          std::span<const std::string_view> alsoRemove = {});
  HopByHopFields(const HopByHopFields&) = delete;
  HopByHopFields& operator=(const HopByHopFields&) = delete;
  ~HopByHopFields();

  bool operator()(const http::Header& field) const;

 private:
  class NameSet;
  NameMatch match_;
  std::span<const std::string_view> alsoRemove_;
  std::unique_ptr<NameSet> named_;  // the names "Connection" lists; none for most requests
  std::uint64_t lengths_ = 0;       // the lengths of all the names that go, as bits
};

// Whether any value of `name` holds `token` in its comma-separated list (compared without regard to case).
bool headerHasToken(const http::Headers& headers, std::string_view name, std::string_view token);

// Whether the last transfer coding the fields name is "chunked": the body is then framed in chunks.
bool lastCodingIsChunked(const http::Headers& headers);

// The usual spelling of a field name ("x-forwarded-for" -> "X-Forwarded-For"); a name with characters
// outside the token set is left as it is.
std::string canonicalHeaderName(std::string_view name);

// Whether `name` is a valid field name (a non-empty token) and `value` holds no line break or NUL.
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);

}  // namespace quill::site
