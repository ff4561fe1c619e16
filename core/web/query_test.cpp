/*
 * Checks the parser against whole query strings and the decoder against single texts, including
 * escapes that are cut short or not hexadecimal.
 */
#include "core/web/query.h"

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(QueryTest, ParsesNamesAndValues) {
  struct Case {
    const char* query;
    QueryValues expected;
  };
  // The "bad" and "cut" rows place a good pair after a malformed one, to show that parsing goes on
  // past it.
  const Case cases[] = {
      {"", {}},
      {"pretty", {{"pretty", {""}}}},
      {"pretty=", {{"pretty", {""}}}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"a=x+y%20z&%61b=%2F", {{"a", {"x y z"}}, {"ab", {"/"}}}},
      {"a=1&&b", {{"a", {"1"}}, {"b", {""}}}},
      {"bad=%zz&good=1", {{"good", {"1"}}}},
      {"cut=%4&good=1", {{"good", {"1"}}}},
      {"=orphan&k=v=w", {{"k", {"v=w"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parseQuery(c.query), c.expected);
  }
}

TEST(QueryTest, UnescapesText) {
  EXPECT_EQ(unescapeQueryText("a%2Bb+c"), "a+b c");
  // Three escapes make the three UTF-8 bytes of one character.
  EXPECT_EQ(unescapeQueryText("%e2%87%a8"), "\u21e8");
  EXPECT_EQ(unescapeQueryText("%"), std::nullopt);
  EXPECT_EQ(unescapeQueryText("%a"), std::nullopt);
  EXPECT_EQ(unescapeQueryText("%g0"), std::nullopt);
}

}  // namespace
}  // namespace web
