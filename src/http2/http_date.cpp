#include "http2/http_date.hpp"

#include <ctime>

namespace quill::http2 {

std::string_view httpDateNow() {
  // Only the io_context thread formats answers; one cache per thread keeps it lock-free all the same.
  thread_local std::time_t formattedAt = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formattedAt = now;
  }
  return {text, length};
}

}  // namespace quill::http2
