#include "core/text/six_decimals.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

namespace text {
namespace {

// Appends to text already there, as the callers do.
std::string appended(float value) {
  std::string out = "[";
  appendSixDecimals(out, value);
  return out;
}

TEST(SixDecimals, KnownTexts) {
  EXPECT_EQ(sixDecimals(-33.25f), "-33.250000");
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "[0.000000"},
      {-0.0f, "[-0.000000"},
      {1.5f, "[1.500000"},
      {-33.25f, "[-33.250000"},
      {18.1f, "[18.100000"},  // 18.1000003814697265625
      {1e-9f, "[0.000000"},
      {-1e-9f, "[-0.000000"},
      // Exact halves of a millionth round to even.
      {0.0078125f, "[0.007812"},
      {0.0234375f, "[0.023438"},
      {123456789.0f, "[123456792.000000"},
      // Not finite: the words "%f" prints.
      {std::numeric_limits<float>::infinity(), "[+Inf"},
      {-std::numeric_limits<float>::infinity(), "[-Inf"},
      {std::nanf(""), "[NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(appended(c.value), c.text) << c.value;
}

TEST(SixDecimals, SameAsFmtForEveryFiniteValue) {
  std::mt19937 generator(5);
  std::uniform_int_distribution<std::uint32_t> bits;
  const float special[] = {1e9f, -1e9f, 3.4e38f, std::numeric_limits<float>::denorm_min()};
  for (const float value : special) {
    EXPECT_EQ(appended(value), "[" + fmt::format("{:.6f}", value)) << value;
  }
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns cover every exponent; values with few fraction bits hit the halves.
    const float any = std::bit_cast<float>(bits(generator));
    const float coarse =
        std::ldexp(static_cast<float>(static_cast<int>(bits(generator) % 4000001) - 2000000),
                   -static_cast<int>(bits(generator) % 12));
    for (const float value : {any, coarse}) {
      if (!std::isfinite(value)) continue;
      ASSERT_EQ(appended(value), "[" + fmt::format("{:.6f}", value)) << value;
    }
  }
}

}  // namespace
}  // namespace text
