/*
 * Checks json::indent against exact texts for nested, empty and scalar values, whitespace at
 * either end, input that is not JSON, and a line prefix.
 */
#include <gtest/gtest.h>

#include "core/json/codec.h"

namespace {

TEST(JsonIndent, OneMemberOrElementPerLine) {
  const struct {
    const char* json;
    const char* unit;
    const char* expected;
  } cases[] = {
      {R"({"a":[1,2]})", "\t", "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}"},
      {R"({"a":{},"b":[],"c":"x, y: {z}"})", "  ",
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": \"x, y: {z}\"\n}"},
      {R"( [ {"k" : null} , true ] )", "  ", "[\n  {\n    \"k\": null\n  },\n  true\n] "},
      {"{}", "\t", "{}"},
      {"\"a\\\"b\"", "\t", "\"a\\\"b\""},
      {"12\n", "\t", "12\n"},
      // Not JSON: unchanged.
      {"{\"a\":", "\t", "{\"a\":"},
      {"not json", "\t", "not json"},
      {"", "\t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::indent(c.json, c.unit), c.expected);
  }
  // The prefix follows each line break but not the start of the text, so the first brace stands
  // without it.
  EXPECT_EQ(json::indent(R"({"a":1})", "  ", "> "), "{\n>   \"a\": 1\n> }");
}

}  // namespace
