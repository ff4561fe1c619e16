/*
 * Tests both Base64 forms against one shared table, encoding and decoding each row. Further tests
 * feed line breaks, malformed text and longer binary data. The refusal lists differ because
 * padding is required in one form and forbidden in the other.
 */
#include "core/text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

// Holds plain as std::string, not a C string, because one row contains a zero byte that would end
// it early.
struct Base64Case {
  std::string plain;
  std::string standard;
  std::string url;
};

// RFC 4648 section 10 vectors, plus bytes that differ between the two alphabets.
const Base64Case kCases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {":", "Og==", "Og"},
    {"user:pass word", "dXNlcjpwYXNzIHdvcmQ=", "dXNlcjpwYXNzIHdvcmQ"},
    {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
    {std::string("\x00\x01\xfe", 3), "AAH+", "AAH-"},
    {"\xc3\xa9t\xc3\xa9", "w6l0w6k=", "w6l0w6k"},
};

TEST(Base64, EncodesBothAlphabets) {
  for (const auto& c : kCases) {
    EXPECT_EQ(base64Encode(c.plain), c.standard) << c.plain;
    EXPECT_EQ(base64UrlEncode(c.plain), c.url) << c.plain;
  }
}

TEST(Base64, DecodesWhatItEncodes) {
  for (const auto& c : kCases) {
    EXPECT_EQ(base64Decode(c.standard), c.plain) << c.standard;
    EXPECT_EQ(base64UrlDecode(c.url), c.plain) << c.url;
  }
}

TEST(Base64, SkipsLineBreaks) {
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(base64UrlDecode("Zm9v\nYg"), "foob");
}

// Covers too little, too much and misplaced padding, a lone leftover character, and characters
// foreign to the standard alphabet, including the URL-safe "-" and "_".
TEST(Base64, RefusesMalformedStandardInput) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm8", "Z", "Zm9v=", "Zg==Zg==", "Z=g=", "-_-_",
                          "Zm 9v", "Zm9v!", "===="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64, RefusesMalformedUrlInput) {
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zm9vY", "+/+/", "Zm9v.", "a b"}) {
    EXPECT_FALSE(base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so successive lengths 0, 37, 74 and so on pass
  // through each possible size of the final group.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(base64Decode(base64Encode(part)), part);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(part)), part);
  }
}

}  // namespace
}  // namespace text
