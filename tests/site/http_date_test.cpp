#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace quill::http {
namespace {

using namespace std::chrono;

TEST(HttpDate, FormatsThePreferredForm) {
  const auto time = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37) + milliseconds(900);
  EXPECT_EQ(formatHttpDate(time), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(system_clock::time_point()), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Every field lands in its place: read back, the text gives the same second, over the clock's range.
  for (sys_seconds time = sys_days(year(1700) / 1 / 1); time < sys_days(year(2250) / 1 / 1);
       time += hours(24 * 37) + minutes(61) + seconds(7)) {
    const auto text = formatHttpDate(time);
    ASSERT_EQ(parseHttpDate(text), time) << text;
  }
  // A time formatted again, in turn with another and within its second, reads the same.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(formatHttpDate(time + milliseconds(i * 30)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(time + seconds(1)), "Sun, 06 Nov 1994 08:49:38 GMT");
  }
}

TEST(HttpDate, ParsesTheThreeFormsAndRefusesTheRest) {
  const sys_seconds expected = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  struct Case {
    std::string text;
    std::optional<sys_seconds> time;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", expected},
      {"sun, 06 nov 1994 08:49:37 GMT", expected},
      {"Sunday, 06-Nov-94 08:49:37 GMT", expected},
      {"Sun Nov  6 08:49:37 1994", expected},
      {"Sun Nov 06 08:49:37 1994", expected},
      {"Thu, 01 Jan 2037 00:00:00 GMT", sys_days(year(2037) / January / 1)},
      {"Thursday, 01-Jan-37 00:00:00 GMT", sys_days(year(2037) / January / 1)},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC+1", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHttpDate(c.text), c.time);
  }
}

}  // namespace
}  // namespace quill::http
