/*
 * Checks the hex functions in both directions, with the strict decoder and the prefix decoder held
 * to different rules on the same kind of bad input: hexDecode refuses the whole text,
 * hexDecodePrefix keeps the bytes before the fault.
 */
#include "core/text/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace text {
namespace {

TEST(Hex, DecodesEitherCase) {
  const struct {
    std::string digits;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"00", std::string(1, '\0')},
      {"0aFf", "\x0a\xff"},
      {"1e0C8a", "\x1e\x0c\x8a"},
      {"DEADbeef", "\xde\xad\xbe\xef"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDecode(c.digits), c.bytes) << c.digits;
}

// "0g" and "g0" put the foreign character in either half of a pair. "0x12" has an even length, so
// it is the "x" that must be refused.
TEST(Hex, RefusesOddLengthAndForeignCharacters) {
  for (const char* bad : {"0", "abc", "0g", "g0", "0x12", " 12", "12 ", "-1"}) {
    EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
  }
}

TEST(Hex, DecodesThePrefixUpToTheFirstForeignCharacter) {
  const struct {
    std::string digits;
    std::size_t written;
    std::string bytes;
  } cases[] = {
      {"", 0, ""},         {"0aFf", 2, "\x0a\xff"}, {"0a1", 1, "\x0a"},
      {"0ag1", 1, "\x0a"}, {"0a1g", 1, "\x0a"},     {"zz0a", 0, ""},
  };
  for (const auto& c : cases) {
    std::string out(c.digits.size() / 2, '\0');
    EXPECT_EQ(hexDecodePrefix(c.digits, out.data()), c.written) << c.digits;
    // Cuts off the zero bytes that were never written, so only decoded bytes are compared.
    out.resize(c.written);
    EXPECT_EQ(out, c.bytes) << c.digits;
  }
}

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hexEncode(""), "");
  // The length is given because the literal begins with a zero byte, where a C string would end.
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff\x10", 4)), "00abff10");
}

// The smallest value has the magnitude 2^63, which no positive int64 can hold.
TEST(Hex, FormatsSignedIntegers) {
  const struct {
    std::int64_t value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {15, "f"},
      {255, "ff"},
      {-255, "-ff"},
      {4096, "1000"},
      {std::numeric_limits<std::int64_t>::max(), "7fffffffffffffff"},
      {std::numeric_limits<std::int64_t>::min(), "-8000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatHexSigned(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace text
