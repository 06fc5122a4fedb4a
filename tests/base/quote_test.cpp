#include "base/printable.hpp"
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quill {
namespace {

// Each text and what Go's strconv.Quote gives for it.
TEST(Quote, EscapesWhatIsNotPrintableAsGoDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text ~", R"("plain text ~")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable beyond ASCII: letters, marks, numbers, punctuation, symbols.
      {"caf\u00e9 \u00a1\u00bf \u0301 \u0663 \u2014 \u20ac \ufffd \U0001f600", "\"caf\u00e9 \u00a1\u00bf \u0301 \u0663 \u2014 \u20ac \ufffd \U0001f600\""},
      {"\U000E0100", "\"\U000E0100\""},  // a variation selector is a mark
      // New in Unicode 15.0: a Kawi letter and an emoji.
      {"\U00011F04\U0001FAE8", "\"\U00011F04\U0001FAE8\""},
      // Controls, format characters and separators other than the ASCII space.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u061c\u200b\u200e\u202e\u2060\ufeff", R"("\u061c\u200b\u200e\u202e\u2060\ufeff")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2000\u3000", R"("\u2000\u3000")"},
      {"\U000E0001", R"("\U000e0001")"},
      // Private use and unassigned code points, noncharacters included.
      {"\ue000\uf8ff", R"("\ue000\uf8ff")"},
      {"\U000F0000\U0010FFFD", R"("\U000f0000\U0010fffd")"},
      {"\u0378\ufdd0\uffff", R"("\u0378\ufdd0\uffff")"},
      {"\U0001FFFE\U0010FFFF", R"("\U0001fffe\U0010ffff")"},
      // Bytes that are not UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},          // cut short
  };
  for (const auto& [text, quotedText] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quill::quoted(text), quotedText);
  }
}

TEST(Quote, PrintableRangesHoldTheirEdges) {
  const std::pair<char32_t, bool> cases[] = {
      {0x1F, false},    {0x20, true},      {0x7E, true},     {0x7F, false},    {0x9F, false},    {0xA0, false},
      {0xA1, true},     {0xAC, true},      {0xAD, false},    {0xAE, true},     {0x377, true},    {0x378, false},
      {0xD7FF, false},  {0xD800, false},   {0xDFFF, false},  {0xE000, false},  {0xF900, true},   {0xFFFD, true},
      {0xFFFE, false},  {0x10000, true},   {0x1000C, false}, {0x323AF, true},  {0x323B0, false}, {0xE0100, true},
      {0xE01EF, true},  {0xE01F0, false},  {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& [code, printable] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(code));
    EXPECT_EQ(isPrintable(code), printable);
  }
}

}  // namespace
}  // namespace quill
