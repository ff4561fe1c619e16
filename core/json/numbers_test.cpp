/*
 * Pins how numbers cross the JSON codec both ways: json::encode against exact JSON text,
 * json::printV against a second, separate text form, and json::decode against values, refusals and
 * error messages. The tests walk local tables of cases, and the float table also decodes the text
 * it has just encoded, so writer and reader are held to the same value. Integer targets are
 * checked by width and by how the number is spelled.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json/codec.h"

namespace {

struct FloatCase {
  float value;
  const char* json;
  const char* printed;
};

TEST(JsonNumbers, Float32TextsAreShortestAndReadBack) {
  // The two text forms leave plain digits at different sizes. JSON keeps 1e20 and 0.000001 plain
  // and has an exponent at 1e21 and 1e-7, while the printed form already gives 1.234567e+06 for
  // 1234567 and pads the exponent to two digits.
  const FloatCase cases[] = {
      {0.1f, "0.1", "0.1"},
      {1e-7f, "1e-7", "1e-07"},
      {1e21f, "1e+21", "1e+21"},
      {1e20f, "100000000000000000000", "1e+20"},
      {123456.79f, "123456.79", "123456.79"},
      {1234567.0f, "1234567", "1.234567e+06"},
      {-0.0f, "-0", "-0"},
      {0.0f, "0", "0"},
      {5.0f, "5", "5"},
      {-13.3572f, "-13.3572", "-13.3572"},
      {1e-6f, "0.000001", "1e-06"},
      {0.0001f, "0.0001", "0.0001"},
      {0.00001f, "0.00001", "1e-05"},
      {std::numeric_limits<float>::denorm_min(), "1e-45", "1e-45"},
      {std::numeric_limits<float>::max(), "3.4028235e+38", "3.4028235e+38"},
      {-std::numeric_limits<float>::max(), "-3.4028235e+38", "-3.4028235e+38"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.json);
    const json::EncodeResult written = json::encode(c.value);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.text, c.json);
    EXPECT_EQ(json::printV(c.value), c.printed);
    // Starts at a number no case holds, so a decode that reports success without storing would
    // fail the checks below.
    float back = 42;
    ASSERT_TRUE(json::decode(written.text, back).ok());
    // -0.0f equals 0.0f, so comparing the values alone would not notice a lost sign.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    EXPECT_EQ(back, c.value);
  }
}

TEST(JsonNumbers, Float64TextsAreShortest) {
  const struct {
    double value;
    const char* json;
    const char* printed;
  } cases[] = {
      {0.1, "0.1", "0.1"},
      {1e-7, "1e-7", "1e-07"},
      {1e21, "1e+21", "1e+21"},
      {1e-100, "1e-100", "1e-100"},
      {123456789.125, "123456789.125", "1.23456789125e+08"},
      {0.3, "0.3", "0.3"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::encode(c.value).text, c.json);
    EXPECT_EQ(json::printV(c.value), c.printed);
  }
}

TEST(JsonNumbers, NonFiniteFloatsFailTheEncoding) {
  const struct {
    float value;
    const char* error;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<float>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad value comes second, after a 1 that can be encoded, so the empty text expected below
    // shows that a failure keeps no partial output.
    const json::EncodeResult written = json::encode(std::vector<float>{1, c.value});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(*written.error, c.error);
    EXPECT_EQ(written.text, "");
  }
  EXPECT_EQ(json::printV(std::numeric_limits<double>::infinity()), "+Inf");
}

TEST(JsonNumbers, Float32RangeOnReading) {
  const struct {
    const char* text;
    bool ok;
    float value;
  } cases[] = {
      {"3.4028235e38", true, std::numeric_limits<float>::max()},
      {"3.4028236e38", false, 0},  // more than half a step above the largest float
      {"1e39", false, 0},
      {"-1e39", false, 0},
      {"1e-50", true, 0},  // too small: reads as zero
      {"1.4e-45", true, std::numeric_limits<float>::denorm_min()},
      {"12.5", true, 12.5f},
      {"-0", true, -0.0f},
      {"1E2", true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Refused rows expect 0, the start value, so an out-of-range number must not be stored.
    float value = 0;
    const json::DecodeResult result = json::decode(c.text, value);
    EXPECT_EQ(result.ok(), c.ok);
    EXPECT_EQ(value, c.value);
    if (!c.ok) {
      EXPECT_EQ(result.message(), std::string("json: cannot unmarshal number ") + c.text +
                                      " into value of type float32");
    }
  }
}

TEST(JsonNumbers, IntegersMustBeWholeAndFitTheirWidth) {
  // Spelling counts as well as value: 1.0 and 1e2 are whole but refused at all three widths, and
  // -0 fits the signed types but not uint8. Pairs such as 2147483647 and 2147483648 sit on either
  // side of a limit.
  const struct {
    const char* text;
    bool fits32;
    bool fits64;
    bool fitsU8;
  } cases[] = {
      {"0", true, true, true},
      {"-0", true, true, false},
      {"255", true, true, true},
      {"256", true, true, false},
      {"2147483647", true, true, false},
      {"2147483648", false, true, false},
      {"-2147483648", true, true, false},
      {"-2147483649", false, true, false},
      {"9223372036854775807", false, true, false},
      {"9223372036854775808", false, false, false},
      {"1.5", false, false, false},
      {"1.0", false, false, false},
      {"1e2", false, false, false},
      {"-1", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint8_t u8 = 0;
    EXPECT_EQ(json::decode(c.text, i32).ok(), c.fits32);
    EXPECT_EQ(json::decode(c.text, i64).ok(), c.fits64);
    EXPECT_EQ(json::decode(c.text, u8).ok(), c.fitsU8);
  }
  // 7 is neither 0 nor a truncated 1.5, so it shows that a refused number stores nothing.
  std::int32_t value = 7;
  const json::DecodeResult result = json::decode("1.5", value);
  EXPECT_EQ(result.message(), "json: cannot unmarshal number 1.5 into value of type int32");
  EXPECT_EQ(result.error->received, "number 1.5");
  EXPECT_EQ(value, 7);  // left as it was
}

}  // namespace
