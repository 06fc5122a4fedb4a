/*
 * Checks three rules that need neither network nor waiting: how the text of the list interval
 * becomes a span, how the pause after failures grows, and how the status lines are worded. The two
 * table tests send each input through one function and name that input when a check fails. The
 * backoff test calls one object repeatedly, since each pause depends on the calls before it.
 */
#include "app/keep_backoff.hpp"
#include "app/list_interval.hpp"
#include "app/status_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace quill::app {
namespace {

TEST(ListInterval, ParsesTheEnvironmentText) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // 9223372036 s is 9223372036000000000 ns, just under the 64-bit limit of 9223372036854775807;
  // one second more goes past it.
  const struct {
    const char* text;
    nanoseconds expected;
  } cases[] = {
      {"", kDefaultListInterval},
      {"0", kDefaultListInterval},
      {"-0", kDefaultListInterval},
      {"-5", kDefaultListInterval},
      {"word", kDefaultListInterval},
      {" 5", kDefaultListInterval},
      {"5 ", kDefaultListInterval},
      {"+", kDefaultListInterval},
      {"5s", kDefaultListInterval},
      {"0x10", kDefaultListInterval},
      {"1", seconds(1)},
      {"+30", seconds(30)},
      {"0007", seconds(7)},
      {"9223372036", seconds(9223372036)},
      // The nanoseconds no longer fit: held as the longest span there is, not wrapped to a short one.
      {"9223372037", nanoseconds::max()},
      {"9223372036854775807", nanoseconds::max()},
      {"9223372036854775808", kDefaultListInterval},  // beyond the 64-bit range
      {"99999999999999999999999", kDefaultListInterval},
      {"-9223372036854775808", kDefaultListInterval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseListInterval(c.text), c.expected);
  }
}

TEST(KeepBackoff, DoublesUpToTheCapAndStartsOverAfterASuccess) {
  using namespace std::chrono_literals;
  KeepBackoff backoff(1s, 60s);
  const std::chrono::steady_clock::duration expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (const auto span : expected) EXPECT_EQ(backoff.afterFailure(), span);
  backoff.reset();
  EXPECT_EQ(backoff.afterFailure(), 1s);
  EXPECT_EQ(backoff.afterFailure(), 2s);

  // A cap near the top of the range must not overflow into a negative pause.
  const auto longest = std::chrono::steady_clock::duration::max();
  // The pauses are one third and then two thirds of the range; doubling again would give four
  // thirds, so the cap has to win before the sum overflows.
  KeepBackoff huge(longest / 3, longest);
  huge.afterFailure();
  huge.afterFailure();
  EXPECT_EQ(huge.afterFailure(), longest);
}

TEST(StatusLines, Texts) {
  EXPECT_EQ(liveLine("my-site.qil"),
            "Live: qwin://my-site.qil is served from this computer. Leave this running; Ctrl+C stops it.");
  EXPECT_EQ(droppedLine(), "The connection to the Quillmere web dropped. Reconnecting\xE2\x80\xA6");
  // 57 ASCII bytes and three for the ellipsis in UTF-8.
  EXPECT_EQ(droppedLine().size(), 60u);
  // Control characters come out as \x escapes, byte by byte, while printable UTF-8 passes
  // unchanged. U+009B is two bytes in UTF-8, so both are escaped.
  const struct {
    const char* reason;
    const char* shown;
  } refusals[] = {
      {"this computer isn't the domain's tunnel", "this computer isn't the domain's tunnel"},
      {"", ""},
      {"caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      {"\x1b[2Jgone", "\\x1b[2Jgone"},
      {"c1 \xC2\x9B" "2J", "c1 \\xc2\\x9b2J"},
      {"del\x7f", "del\\x7f"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.reason);
    EXPECT_EQ(refusalLine(r.reason), std::string("The Quillmere web refused this computer: ") + r.shown);
  }
}

}  // namespace
}  // namespace quill::app
