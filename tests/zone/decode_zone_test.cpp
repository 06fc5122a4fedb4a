/*
 * Runs JSON texts through decodeZone and compares the outcome with a complete Zone or with a
 * fragment of the error message. One table holds bodies that must decode and another holds bodies
 * that must fail. Separate tests cover which of two errors is reported, and texts long enough to
 * reach the reader in pieces. Tests that expect success go through one helper, which turns a
 * failed decode into a test failure and an empty Zone.
 */
#include "zone/zone.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quill::zone {
namespace {

// Uses EXPECT because an ASSERT macro returns without a value and can't stand in a function that
// returns a Zone. After a failed decode the caller's comparison still runs and usually reports a
// second mismatch.
Zone decoded(std::string_view body) {
  auto zone = decodeZone(asBytes(body));
  EXPECT_TRUE(zone.has_value()) << (zone ? "" : zone.error().message());
  return zone ? *zone : Zone{};
}

TEST(DecodeZone, ReadsTheListAsItsReadingRulesSay) {
  struct Case {
    const char* what;
    std::string body;
    // Compared as a whole, so a field that should have stayed empty is checked too. The braces
    // below give gateways, qwin and names in that order, and for each name hosted, then tunnel.
    Zone expected;
  };
  // Lists are overwritten in place: in the null items row, [null,"b"] leaves "" and "b", then the
  // nulls of [null,null,"c"] keep those two and "c" is added. A shorter repeat drops the rest, so
  // ["a","b","c"] followed by ["x"] leaves just "x". A repeated domain starts from an empty entry,
  // which is why the earlier tunnel "t" is gone once hosted is set.
  const Case cases[] = {
      {"every field",
       R"({"gateways":["gw1.example","10.0.0.2"],"qwin":["a2V5"],)"
       R"("names":{"my-site.qil":{"hosted":true,"tunnel":"dHVubmVs"},"other.qil":{"hosted":false}}})",
       {{"gw1.example", "10.0.0.2"}, {"a2V5"}, {{"my-site.qil", {true, "dHVubmVs"}}, {"other.qil", {false, ""}}}}},
      {"unknown keys at every level, nested deep",
       R"({"version":3,"extra":{"a":[1,{"b":[[[[{"c":null}]]]]}],"gateways":"not ours"},)"
       R"("names":{"a.qil":{"tunnel":"t","since":"2024","x":{"tunnel":5}}},"gateways":["g"],"tail":[true,false]})",
       {{"g"}, {}, {{"a.qil", {false, "t"}}}}},
      {"keys of the record in any case, long s folding with s",
       R"({"GATEWAYS":["g"],"Qwin":["k"],"NAMES":{"a.qil":{"HOSTED":true,"TuNnEl":"t"}},)"
       "\"name\xC5\xBF\":{\"b.qil\":{\"ho\xC5\xBFted\":true}}}",
       {{"g"}, {"k"}, {{"a.qil", {true, "t"}}, {"b.qil", {true, ""}}}}},
      {"domain keys matched exactly, never folded",
       R"({"names":{"My-Site.QIL":{"tunnel":"t"},"my-site.qil.":{"tunnel":"u"}}})",
       {{}, {}, {{"My-Site.QIL", {false, "t"}}, {"my-site.qil.", {false, "u"}}}}},
      {"missing and null leave fields empty",
       R"({"gateways":null,"names":{"a.qil":{"tunnel":null,"hosted":null},"b.qil":null}})",
       {{}, {}, {{"a.qil", {}}, {"b.qil", {}}}}},
      {"empty object", "{}", {}},
      {"top-level null", " null ", {}},
      {"white space around the document", " \t\r\n{\"qwin\":[\"k\"]}\n\n ", {{}, {"k"}, {}}},
      {"later duplicate keys win",
       R"({"gateways":["a","b","c"],"Gateways":["x"],"names":{"a.qil":{"tunnel":"t"},"a.qil":{"hosted":true}},)"
       R"("qwin":["k"],"qwin":null})",
       {{"x"}, {}, {{"a.qil", {true, ""}}}}},
      {"a repeated names adds to the map, null empties it",
       R"({"names":{"a.qil":{}},"names":{"b.qil":{}}})", {{}, {}, {{"a.qil", {}}, {"b.qil", {}}}}},
      {"null list items", R"({"gateways":[null,"b"],"gateways":[null,null,"c"]})", {{"", "b", "c"}, {}, {}}},
      {"strings are taken as they come",
       "{\"gateways\":[\"\",\" sp ace\",\"\\u0041\\n\\\"\",\"\xFF\xFE\"],\"names\":{\"a.qil\":{\"tunnel\":\"not base64!\"}}}",
       {{"", " sp ace", "A\n\"", "\xFF\xFE"}, {}, {{"a.qil", {false, "not base64!"}}}}},
      {"numbers of any size under unknown keys", R"({"n":1e400,"m":-123456789012345678901234567890})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decoded(c.body), c.expected);
  }
}

TEST(DecodeZone, FailsWholeOnWrongTypesAndMalformedText) {
  struct Case {
    const char* what;
    std::string body;
    // Looked for anywhere in the message. A wrong type is pinned by the kind of value and its
    // destination, malformed text just by "json: ", so the parser's own wording may change.
    const char* messagePart;
  };
  const Case cases[] = {
      {"gateways as text", R"({"gateways":"gw1.example"})", "cannot decode a string into gateways"},
      {"qwin as object", R"({"qwin":{}})", "cannot decode an object into qwin"},
      {"names as list", R"({"names":[]})", "cannot decode a list into names"},
      {"entry as text", R"({"names":{"a.qil":"t"}})", "cannot decode a string into a names entry"},
      {"hosted as text", R"({"names":{"a.qil":{"hosted":"yes"}}})", "cannot decode a string into hosted"},
      {"tunnel as number", R"({"names":{"a.qil":{"tunnel":5}}})", "cannot decode a number into tunnel"},
      {"list item as bool", R"({"gateways":["a",true]})", "cannot decode a boolean into a list item"},
      {"list item as list", R"({"qwin":[["k"]]})", "cannot decode a list into a list item"},
      // The items after a wrong one still go into the list, not past its end.
      {"items after a wrong one", R"({"gateways":[1,"a","b"],"qwin":[[],{},"k"]})",
       "cannot decode a number into a list item"},
      {"document as list", R"([{"gateways":[]}])", "cannot decode a list into the list"},
      {"document as text", R"("list")", "cannot decode a string into the list"},
      {"first wrong type named", R"({"gateways":1,"qwin":2})", "a number into gateways"},
      {"empty body", "", "json: "},
      {"truncated", R"({"gateways":["a")", "json: "},
      {"text after the document", R"({"gateways":[]} x)", "json: "},
      {"second document", "{}{}", "json: "},
      {"trailing comma", R"({"gateways":["a",]})", "json: "},
      {"comment", "{/* c */}", "json: "},
      {"bare word", "nul", "json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto zone = decodeZone(asBytes(c.body));
    // ASSERT, because error() below needs a failed result. A row that decodes ends the test and
    // the later rows don't run.
    ASSERT_FALSE(zone.has_value());
    EXPECT_NE(zone.error().message().find(c.messagePart), std::string::npos) << zone.error().message();
  }
}

// The text has two faults: gateways is a string, and further on the qwin list is closed by a
// brace. The type error comes first in the text, so the reader must hold it back until the rest
// has been parsed.
TEST(DecodeZone, ReportsASyntaxErrorBeforeAnEarlierWrongType) {
  auto zone = decodeZone(asBytes(R"({"gateways":"wrong type", "qwin": [} )"));
  ASSERT_FALSE(zone.has_value());
  EXPECT_EQ(zone.error().message().find("cannot decode"), std::string::npos) << zone.error().message();
}

TEST(DecodeZone, TakesEscapedKeysAndStringsSplitByTheParser) {
  // Long escaped texts reach the reader in parts.
  const std::string tunnel(5000, 'x');
  std::string escaped;
  // Each x is written as a six-character escape, so 5000 characters of result take 30000 in the
  // body.
  for (std::size_t i = 0; i < tunnel.size(); ++i) escaped += "\\u0078";
  // The long text serves as a domain, a tunnel and a list item. The m of names is escaped as well,
  // so keys must be matched after decoding, and a reader that took one part for the whole would
  // give a shortened key or value.
  const std::string body = R"({"na\u006des":{")" + escaped + R"(":{"tunnel":")" + escaped + R"("}},"gateways":[")" +
                           escaped + R"("]})";
  Zone expected{{tunnel}, {}, {{tunnel, {false, tunnel}}}};
  EXPECT_EQ(decoded(body), expected);
}

}  // namespace
}  // namespace quill::zone
