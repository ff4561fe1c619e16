/*
 * Checks the text helpers on typical words, empty input and bytes just outside what each may
 * change.
 */
#include "core/text/ascii.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(asciiLower("DEBUG"), "debug");
  EXPECT_EQ(asciiLower("Json-1_Z"), "json-1_z");
  EXPECT_EQ(asciiLower(""), "");
  // '@' and '[' are the neighbours of A to Z, so a range off by one shows here.
  EXPECT_EQ(asciiLower("\xC3\x84@[`{"), "\xC3\x84@[`{");  // bytes beside and beyond A-Z stay
}

TEST(TrimBlanks, TakesSpacesAndTabsOffBothEndsOnly) {
  EXPECT_EQ(trimBlanks(" \t value with  blanks \t "), "value with  blanks");
  // CR and LF are not blanks.
  EXPECT_EQ(trimBlanks("\r\nkept\r\n"), "\r\nkept\r\n");
  EXPECT_EQ(trimBlanks(" \t "), "");
  EXPECT_EQ(trimBlanks(""), "");
}

TEST(MethodWord, KeepsTheFirstLetterAndLowersTheRest) {
  EXPECT_EQ(methodWord("GET"), "Get");
  EXPECT_EQ(methodWord("POST"), "Post");
  EXPECT_EQ(methodWord("DELETE"), "Delete");
  EXPECT_EQ(methodWord(""), "");
}

}  // namespace
}  // namespace text
