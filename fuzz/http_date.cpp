// HTTP dates and the conditional request fields that carry them.
//
// Input: 8 bytes picking a second of the years 1679 to 2261 (what a system_clock time point holds), one byte for
// the method, then lines: a date text, then the values of If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since, If-Range and Range, then the file's entity tag.
// A date text that parses is a valid calendar time that formats to a text reading back as the same time. The
// time from the first bytes, written in each of the three date forms, reads back as itself. The verdict on the
// conditional fields only ever keeps the request's own Range, answers 304 only to GET and HEAD, and a lone
// If-Modified-Since or If-Unmodified-Since is decided by comparing the times.

#include "http/http_date.hpp"
#include "http/request.hpp"
#include "site/folder/preconditions.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono;

class FieldsOnly final : public quill::http::Request {
 public:
  quill::Task<quill::Result<std::size_t>> readBody(std::span<std::uint8_t>) override { std::abort(); }
  const quill::CancelContext::Ptr& cancellation() const override { std::abort(); }
};

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The three forms of one time, written here with the C library rather than by the code under test.
std::vector<std::string> threeForms(sys_seconds time) {
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  const int y = static_cast<int>(date.year());
  const unsigned m = static_cast<unsigned>(date.month()) - 1;
  const unsigned d = static_cast<unsigned>(date.day());
  const unsigned wd = weekday(day).c_encoding();
  const int h = static_cast<int>(clock.hours().count());
  const int min = static_cast<int>(clock.minutes().count());
  const int s = static_cast<int>(clock.seconds().count());
  std::vector<std::string> forms;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd], d, kMonths[m], y, h, min, s);
  forms.emplace_back(text);
  // Two-digit years stand for 1969 to 2068.
  if (y >= 1969 && y <= 2068) {
    std::snprintf(text, sizeof text, "%s, %02u-%s-%02d %02d:%02d:%02d GMT", kLongDays[wd], d, kMonths[m], y % 100, h,
                  min, s);
    forms.emplace_back(text);
  }
  std::snprintf(text, sizeof text, "%s %s %2u %02d:%02d:%02d %04d", kDays[wd], kMonths[m], d, h, min, s, y);
  forms.emplace_back(text);
  return forms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quill;
  if (size < 9) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  // Any second of the years 1679 to 2261, within the span a system_clock time point holds in nanoseconds.
  constexpr std::int64_t kFirst = -9183024000;  // 1679-01-01T00:00:00Z
  constexpr std::int64_t kSpan = 18397670400;   // to 2262-01-01T00:00:00Z
  const sys_seconds time{seconds(kFirst + static_cast<std::int64_t>(raw % kSpan))};
  static constexpr std::array<const char*, 4> kMethods = {"GET", "HEAD", "POST", "PUT"};
  const char* method = kMethods[data[8] % kMethods.size()];

  std::vector<std::string_view> lines;
  const std::string_view rest(reinterpret_cast<const char*>(data + 9), size - 9);
  for (std::size_t at = 0; at <= rest.size();) {
    const auto end = std::min(rest.find('\n', at), rest.size());
    lines.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  lines.resize(8);

  if (const auto parsed = http::parseHttpDate(lines[0])) {
    const year_month_day date(floor<days>(*parsed));
    if (!date.ok()) std::abort();
    if (date.year() > year(1678) && date.year() < year(2262) &&
        http::parseHttpDate(http::formatHttpDate(system_clock::time_point(*parsed))) != parsed) {
      std::abort();
    }
  }
  for (const auto& form : threeForms(time)) {
    if (http::parseHttpDate(form) != time) std::abort();
  }
  if (http::formatHttpDate(system_clock::time_point(time)) != threeForms(time).front()) std::abort();

  static constexpr std::array<const char*, 6> kFields = {"If-Match",            "If-None-Match", "If-Modified-Since",
                                                         "If-Unmodified-Since", "If-Range",      "Range"};
  FieldsOnly request;
  request.method = method;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!lines[i + 1].empty()) request.headers.add(kFields[i], std::string(lines[i + 1]));
  }
  const std::string_view etag = lines[7];
  const auto verdict = site::checkPreconditions(request, etag, system_clock::time_point(time));
  using Outcome = site::PreconditionVerdict::Outcome;
  const bool getOrHead = request.method == "GET" || request.method == "HEAD";
  if (verdict.outcome == Outcome::notModified && !getOrHead) std::abort();
  if (!verdict.range.empty() && verdict.range != lines[6]) std::abort();
  if (verdict.outcome != Outcome::proceed && !verdict.range.empty()) std::abort();

  // One date field alone.
  const bool others = !lines[1].empty() || !lines[2].empty() || !lines[5].empty();
  const auto modifiedSince = http::parseHttpDate(lines[3]);
  const auto unmodifiedSince = http::parseHttpDate(lines[4]);
  if (!others && lines[4].empty() && modifiedSince && time != sys_seconds{}) {
    const bool notModified = getOrHead && time <= *modifiedSince;
    if ((verdict.outcome == Outcome::notModified) != notModified) std::abort();
  }
  if (!others && lines[3].empty() && unmodifiedSince && time != sys_seconds{}) {
    if ((verdict.outcome == Outcome::preconditionFailed) != (time > *unmodifiedSince)) std::abort();
  }
  return 0;
}
