/*
 * Checks the grouping of repeated names and the joining of folded lines on small maps built by
 * hand.
 */
#include "core/http/header_map.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HeaderMap, GroupsValuesByNameWithoutRegardToCase) {
  HeaderMap headers;
  headers.add("Set-Cookie", "a");
  headers.add("Content-Type", "text/plain");
  // Joins the first entry despite its other spelling, so the size stays 2.
  headers.add("set-cookie", "b");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.begin()->first, "Set-Cookie");
  EXPECT_EQ(*headers.find("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(headers.first("content-type"), "text/plain");
  EXPECT_EQ(headers.first("missing"), "");
  EXPECT_EQ(headers.find("missing"), nullptr);
}

TEST(HeaderMap, ContinuesTheLastValue) {
  HeaderMap headers;
  // With no value to extend, this must leave the map empty.
  headers.continueLast("ignored");
  headers.add("X-A", "one");
  headers.add("X-B", "two");
  headers.continueLast("more");
  EXPECT_EQ(headers.first("X-B"), "two more");
  EXPECT_EQ(headers.first("X-A"), "one");
}

}  // namespace
}  // namespace http
