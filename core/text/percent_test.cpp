/*
 * Runs one table through both escape functions, so that a row shows where the path and query forms
 * agree and where they part.
 */
#include "core/text/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

struct PercentCase {
  std::string value;
  std::string pathSegment;
  std::string queryValue;
};

// Only the blank in "key 1" gives two different results. A literal "+" must become "%2B" in a
// query, or it would read as a blank.
const PercentCase kCases[] = {
    {"", "", ""},
    {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
    {"key 1", "key%201", "key+1"},
    {"a/b", "a%2Fb", "a%2Fb"},
    {"a?b#c", "a%3Fb%23c", "a%3Fb%23c"},
    {"100%", "100%25", "100%25"},
    {"a+b=c&d", "a%2Bb%3Dc%26d", "a%2Bb%3Dc%26d"},
    {"..", "..", ".."},
    {"x:y@z;w,v!$'()*", "x%3Ay%40z%3Bw%2Cv%21%24%27%28%29%2A",
     "x%3Ay%40z%3Bw%2Cv%21%24%27%28%29%2A"},
    {"\xc3\xa9", "%C3%A9", "%C3%A9"},
    {std::string("\0\n\x7f", 3), "%00%0A%7F", "%00%0A%7F"},
};

TEST(Percent, EscapesForItsPlace) {
  for (const auto& c : kCases) {
    EXPECT_EQ(escapePathSegment(c.value), c.pathSegment) << c.value;
    EXPECT_EQ(escapeQueryValue(c.value), c.queryValue) << c.value;
  }
}

}  // namespace
}  // namespace text
