#include "core/text/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// Edge cases of the decoders, each with what it yields (nullopt: refused).
TEST(Base64, DecodingEdgeCases) {
  struct Case {
    std::string encoded;
    std::optional<std::string> url;
    std::optional<std::string> standard;
  };
  const std::string thirtyTwo = "0123456789abcdef0123456789ABCDEF";
  const Case cases[] = {
      // Every length modulo 4, unpadded and padded.
      {"", "", ""},
      {"Z", std::nullopt, std::nullopt},
      {"Zm9vY", std::nullopt, std::nullopt},
      {"Zm9vYmFyZ", std::nullopt, std::nullopt},
      {"Zm9vYg", "foob", std::nullopt},
      {"Zm9vYmE", "fooba", std::nullopt},
      {"Zm9vYmFy", "foobar", "foobar"},
      {"Zm9vYg==", std::nullopt, "foob"},
      {"Zm9vYmE=", std::nullopt, "fooba"},
      {"Zm9vYg=", std::nullopt, std::nullopt},
      {"Zm9vYmE==", std::nullopt, std::nullopt},
      {"Zm9vYmFy=", std::nullopt, std::nullopt},
      {"Zm9vYmFy====", std::nullopt, std::nullopt},
      {"Z===", std::nullopt, std::nullopt},
      {"=", std::nullopt, std::nullopt},
      {"==", std::nullopt, std::nullopt},
      {"====", std::nullopt, std::nullopt},
      // Padding anywhere but at the end.
      {"=Zm9v", std::nullopt, std::nullopt},
      {"Zg==Zm9v", std::nullopt, std::nullopt},
      {"Zm=9v", std::nullopt, std::nullopt},
      {"Zg=a", std::nullopt, std::nullopt},
      // Line breaks are skipped wherever they are, padding included.
      {"\n", "", ""},
      {"\r\n\r\n", "", ""},
      {"\nZm9v", "foo", "foo"},
      {"Zm9v\r\n", "foo", "foo"},
      {"Z\nm\r9\nv", "foo", "foo"},
      {"Zm9vYmFyZm9vYmFy\nZm9vYg", "foobarfoobarfoob", std::nullopt},
      {"Zg=\n=", std::nullopt, "f"},
      {"Zg==\n", std::nullopt, "f"},
      {"Z\n", std::nullopt, std::nullopt},
      // The unused low bits of the last character are not looked at.
      {"Zh", "f", std::nullopt},
      {"Zv", "f", std::nullopt},
      {"Zh==", std::nullopt, "f"},
      {"Zm9", "fo", std::nullopt},
      {"Zm_", "fo", std::nullopt},
      {"Zm/=", std::nullopt, "fo"},
      // Longer input: the last of many groups, and a fault in it.
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY", thirtyTwo, std::nullopt},
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY=", std::nullopt, thirtyTwo},
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERU", thirtyTwo.substr(0, 31), std::nullopt},
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNER", std::nullopt, std::nullopt},
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY.", std::nullopt, std::nullopt},
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlB*kNERUY", std::nullopt, std::nullopt},
      // Characters outside the alphabets.
      {"Zm9v YmFy", std::nullopt, std::nullopt},
      {"Zm9v\tYmFy", std::nullopt, std::nullopt},
      {std::string("Zm9v\0YmFy", 9), std::nullopt, std::nullopt},
      {"Zm9v\x80", std::nullopt, std::nullopt},
      {"Zm9v\xFF", std::nullopt, std::nullopt},
      {"Zm9v~", std::nullopt, std::nullopt},
      {"Zm9v.", std::nullopt, std::nullopt},
      {"-_-_", std::string("\xfb\xff\xbf", 3), std::nullopt},
      {"+/+/", std::nullopt, std::string("\xfb\xff\xbf", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.encoded));
    EXPECT_EQ(base64UrlDecode(c.encoded), c.url);
    EXPECT_EQ(base64Decode(c.encoded), c.standard);
  }
}

// Each byte value, put at each place of a few groups: decoded when it is of the alphabet (a line
// break is skipped), refused otherwise.
TEST(Base64, EveryCharacterAtEveryPlace) {
  const std::string plain = "0123456789ab";  // 16 characters encoded, no padding
  const std::string url = base64UrlEncode(plain);
  const std::string standard = base64Encode(plain);
  ASSERT_EQ(url, standard);
  constexpr std::string_view kUrl =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  constexpr std::string_view kStandard =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool lineBreak = c == '\r' || c == '\n';
    for (std::size_t at = 0; at < url.size(); ++at) {
      SCOPED_TRACE(testing::Message() << "byte " << value << " at " << at);
      // In place of the character at `at`: the alphabet's own decodes to other bytes of the same
      // length; a line break leaves 15 characters (11 bytes unpadded), and so does padding at the
      // end.
      std::string replaced = url;
      replaced[at] = c;
      const bool last = at + 1 == url.size();
      const auto urlReplaced = base64UrlDecode(replaced);
      const auto standardReplaced = base64Decode(replaced);
      const bool ofUrl = kUrl.find(c) != std::string_view::npos;
      const bool ofStandard = kStandard.find(c) != std::string_view::npos;
      EXPECT_EQ(urlReplaced.has_value(), ofUrl || lineBreak);
      EXPECT_EQ(standardReplaced.has_value(), ofStandard || (c == '=' && last));
      if (urlReplaced) {
        EXPECT_EQ(urlReplaced->size(), ofUrl ? plain.size() : 11u);
      }
      if (standardReplaced) {
        EXPECT_EQ(standardReplaced->size(), ofStandard ? plain.size() : 11u);
      }
      // Put in before the character at `at`.
      std::string inserted = url;
      inserted.insert(at, 1, c);
      EXPECT_EQ(base64UrlDecode(inserted).has_value(), lineBreak);
      EXPECT_EQ(base64Decode(inserted).has_value(), lineBreak);
      if (lineBreak) {
        EXPECT_EQ(base64UrlDecode(inserted), plain);
        EXPECT_EQ(base64Decode(inserted), plain);
      }
    }
  }
}

// Whatever the last character's unused bits hold, the bytes are those with the bits clear.
TEST(Base64, UnusedBitsOfTheLastCharacter) {
  constexpr std::string_view kUrl =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (const std::string prefix : {"Z", "Zm", "Zm9vYmFyZ", "Zm9vYmFyZm"}) {
    const std::size_t unusedBits = prefix.size() % 4 == 1 ? 4 : 2;
    for (std::size_t value = 0; value < kUrl.size(); ++value) {
      SCOPED_TRACE(prefix + kUrl[value]);
      const char clear = kUrl[value & ~((std::size_t{1} << unusedBits) - 1)];
      EXPECT_EQ(base64UrlDecode(prefix + kUrl[value]), base64UrlDecode(prefix + clear));
      EXPECT_TRUE(base64UrlDecode(prefix + kUrl[value]).has_value());
    }
  }
}

// Decoding into a caller's buffer gives what base64UrlDecode gives, when it fits.
TEST(Base64, DecodesIntoABuffer) {
  struct Case {
    std::string encoded;
    std::size_t room;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"Zm9vYmFy", 8, "foobar"},  // room for the bound: 8 / 4 * 3 + 2
      {"Zm9vYmFy", 6, "foobar"},  // exactly the bytes
      {"Zm9vYmFy", 5, std::nullopt},
      {"Zm9vYg", 4, "foob"},
      {"Zm9vYg", 3, std::nullopt},
      {"Zm9v\n\n\n\n\n\n\n\nYg", 4, "foob"},  // fewer bytes than the length suggests
      {"Zm9v\n\n\n\n\n\n\n\nYg", 3, std::nullopt},
      {"Zm9vY", 64, std::nullopt},
      {"Zm9vYg==", 64, std::nullopt},
      {"Zm9v\n\n\n\n\n\n\n\nY", 4, std::nullopt},
      {"Zm9v+", 64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.encoded) + " into " + std::to_string(c.room));
    std::string buffer(c.room + 1, '#');
    const auto length = base64UrlDecodeInto(c.encoded, std::span(buffer.data(), c.room));
    ASSERT_EQ(length.has_value(), c.bytes.has_value());
    if (length) {
      EXPECT_EQ(buffer.substr(0, *length), *c.bytes);
    }
    EXPECT_EQ(buffer.back(), '#');  // nothing written past the room given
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
