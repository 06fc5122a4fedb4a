#include "http2/http_date.hpp"

#include <chrono>
#include <ctime>

namespace quill::http2 {

std::string_view httpDateNow() {
  // Only the io_context thread formats answers; one cache per thread keeps it lock-free all the same.
  thread_local std::time_t formattedAt = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    // The calendar in UTC from the standard library alone: the C library's reentrant gmtime is not everywhere.
    using namespace std::chrono;
    const sys_seconds seconds{std::chrono::seconds(now)};
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss clock(seconds - day);
    std::tm utc{};
    utc.tm_year = static_cast<int>(date.year()) - 1900;
    utc.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    utc.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    utc.tm_wday = static_cast<int>(weekday(day).c_encoding());
    utc.tm_hour = static_cast<int>(clock.hours().count());
    utc.tm_min = static_cast<int>(clock.minutes().count());
    utc.tm_sec = static_cast<int>(clock.seconds().count());
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formattedAt = now;
  }
  return {text, length};
}

}  // namespace quill::http2
