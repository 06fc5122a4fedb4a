/*
 * Converts between points in time and HTTP date text. Parsing tries three layouts in turn, each
 * reading through a `Cursor` into `Fields`, and checks the ranges only once a layout has matched.
 * Formatting rounds down to whole seconds and lays the text out in a buffer of the caller's. Two
 * caches per thread avoid repeated work: one holds the last time formatted, the other the text for
 * the current second.
 */
#include "http/http_date.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quill::http {
namespace {

using namespace std::chrono;

// The order matters: `weekday::c_encoding` counts from Sunday as 0 and indexes this table
// directly.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Indexed from 0, while chrono's months count from 1, so formatting subtracts one and parsing adds
// it back.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads one date form from left to right; any step that does not match leaves the cursor failed.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  // Case counts here, unlike in `name`. A mismatch consumes nothing, which lets `asctime` try an
  // optional space.
  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      // Only a prefix is compared: "Sunday" matches "Sun" and leaves "day", on which the next
      // literal then fails.
      if (rest_.size() >= names[i].size() && sameIgnoringCase(rest_.substr(0, names[i].size()), names[i])) {
        rest_.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // Exactly `least` digits, or up to `most` when more follow.
  bool number(int least, int most, int& value) {
    // Stopping at `most` leaves further digits for the next step to reject; with at most four
    // digits asked for, `value` cannot overflow.
    int count = 0;
    value = 0;
    while (count < most && count < static_cast<int>(rest_.size()) && rest_[count] >= '0' && rest_[count] <= '9') {
      value = value * 10 + (rest_[count] - '0');
      ++count;
    }
    if (count < least) return false;
    rest_.remove_prefix(static_cast<std::size_t>(count));
    return true;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// `month` is an index from 0, so November is 10. The values are as read, not yet checked against
// the calendar or the clock.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Takes a one-digit hour too, and checks digits only: 99:99:99 passes here and is refused in
// `parseHttpDate`.
bool clock(Cursor& at, Fields& f) {
  return at.number(1, 2, f.hour) && at.literal(":") && at.number(2, 2, f.minute) && at.literal(":") &&
         at.number(2, 2, f.second);
}

bool preferred(std::string_view text, Fields& f) {
  Cursor at(text);
  // The day's name has to be a known one, but it is not compared with the date.
  int ignored;
  return at.name(kDays, ignored) && at.literal(", ") && at.number(2, 2, f.day) && at.literal(" ") &&
         at.name(kMonths, f.month) && at.literal(" ") && at.number(4, 4, f.year) && at.literal(" ") &&
         clock(at, f) && at.literal(" GMT") && at.atEnd();
}

bool rfc850(std::string_view text, Fields& f) {
  Cursor at(text);
  int ignored;
  if (!(at.name(kLongDays, ignored) && at.literal(", ") && at.number(2, 2, f.day) && at.literal("-") &&
        at.name(kMonths, f.month) && at.literal("-") && at.number(2, 2, f.year) && at.literal(" ") &&
        clock(at, f) && at.literal(" GMT") && at.atEnd())) {
    return false;
  }
  // Two-digit years from 69 up belong to the 1900s, the rest to the 2000s: 94 becomes 1994, 68
  // becomes 2068.
  f.year += f.year >= 69 ? 1900 : 2000;
  return true;
}

bool asctime(std::string_view text, Fields& f) {
  Cursor at(text);
  int ignored;
  if (!(at.name(kDays, ignored) && at.literal(" ") && at.name(kMonths, f.month) && at.literal(" "))) return false;
  at.literal(" ");  // a one-digit day is padded with a space
  return at.number(1, 2, f.day) && at.literal(" ") && clock(at, f) && at.literal(" ") && at.number(4, 4, f.year) &&
         at.atEnd();
}

// The layout of an HTTP date, from the calendar.
std::string_view formatCalendar(sys_seconds seconds, HttpDateBuffer& buffer) {
  // `floor` rounds towards the past, so the time of day is never negative: one second before 1970
  // gives 31 December 1969, 23:59:59.
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clockTime(seconds - day);
  const weekday dayOfWeek(day);
  const int yearNumber = static_cast<int>(date.year());
  const auto hour = static_cast<int>(clockTime.hours().count());
  const auto minute = static_cast<int>(clockTime.minutes().count());
  const auto second = static_cast<int>(clockTime.seconds().count());
  const auto dayName = kDays[dayOfWeek.c_encoding()];
  const auto monthName = kMonths[static_cast<unsigned>(date.month()) - 1];
  char* text = buffer.data();
  // The fixed layout has four places for the year, so other years need a print of varying length.
  // Passing `data()` to `%s` works because the names view whole literals, which end in a null.
  if (yearNumber < 0 || yearNumber > 9999) {
    const int length = std::snprintf(text, buffer.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT", dayName.data(),
                                     static_cast<unsigned>(date.day()), monthName.data(), yearNumber, hour, minute,
                                     second);
    // `snprintf` returns the length it wanted, or a negative number on failure; the clamp keeps
    // the view inside the buffer and short of the terminator.
    return {text, std::min(buffer.size() - 1, static_cast<std::size_t>(std::max(length, 0)))};
  }
  // Every Last-Modified goes through here: laid out by hand, which costs a fraction of a formatted print.
  constexpr std::string_view kLayout = "Ddd, DD Mmm YYYY hh:mm:ss GMT";
  // Brings the commas, spaces, colons and "GMT" along, so that only names and numbers remain to be
  // filled in. No terminating null is written.
  std::memcpy(text, kLayout.data(), kLayout.size());
  // Fills from the last digit backwards, which pads with zeros: `put(5, 6, 2)` writes "06" at
  // positions 5 and 6.
  auto put = [text](std::size_t at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) {
      text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
  };
  // Names are three letters each, written over the placeholders in place.
  std::memcpy(text, dayName.data(), 3);
  put(5, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  std::memcpy(text + 8, monthName.data(), 3);
  put(12, yearNumber, 4);
  put(17, hour, 2);
  put(20, minute, 2);
  put(23, second, 2);
  return {text, kLayout.size()};
}

}  // namespace

std::string formatHttpDate(system_clock::time_point time) {
  HttpDateBuffer buffer;
  return std::string(formatHttpDate(time, buffer));
}

// The view returned points into `buffer`, on a cache hit too, so it lasts no longer than the
// caller's buffer and its contents.
std::string_view formatHttpDate(system_clock::time_point time, HttpDateBuffer& buffer) {
  const auto seconds = floor<std::chrono::seconds>(time);
  // The same file answered again has the same time: the calendar's divisions are skipped for it.
  thread_local sys_seconds lastSeconds = sys_seconds::min();
  thread_local HttpDateBuffer lastText;
  thread_local std::size_t lastLength = 0;
  // A length of 0 means that nothing has been formatted on this thread yet.
  if (lastLength > 0 && seconds == lastSeconds) {
    std::memcpy(buffer.data(), lastText.data(), lastLength);
    return {buffer.data(), lastLength};
  }
  const std::string_view text = formatCalendar(seconds, buffer);
  std::memcpy(lastText.data(), text.data(), text.size());
  lastLength = text.size();
  lastSeconds = seconds;
  return text;
}

std::optional<sys_seconds> parseHttpDate(std::string_view text) {
  Fields f;
  // A failed form may leave some of `f` filled in. That does no harm, since a form that matches
  // has set all six fields itself.
  if (!preferred(text, f) && !rfc850(text, f) && !asctime(text, f)) return std::nullopt;
  const year_month_day date{year(f.year), month(static_cast<unsigned>(f.month + 1)), day(static_cast<unsigned>(f.day))};
  // `ok` refuses days the month lacks, such as 30 February or day 0. A second of 60 is refused as
  // well.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return sys_days(date) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
}

// The view points into this thread's buffer, which a call in a later second overwrites: copy the
// text to keep it.
std::string_view httpDateNow() {
  // Only the io_context thread formats answers; one cache per thread keeps it lock-free all the same.
  thread_local std::time_t formattedAt = -1;
  // Separate from the cache in `formatHttpDate`, whose single entry is replaced whenever another
  // time is formatted.
  thread_local HttpDateBuffer buffer;
  thread_local std::string_view text;
  const std::time_t now = std::time(nullptr);
  // Any difference counts, not just a later time, so the text also follows a clock that is set
  // back.
  if (now != formattedAt) {
    text = formatHttpDate(system_clock::from_time_t(now), buffer);
    formattedAt = now;
  }
  return text;
}

}  // namespace quill::http
