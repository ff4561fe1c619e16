/*
 * Pins down the text form of durations in both directions, mostly by tables that pair a text with
 * a nanosecond count. Parsing is checked for the value it yields and, on refusal, for the exact
 * message; the config variant differs in how it reads a number without a unit. Formatting is
 * checked through both the returned and the appended form. A last test feeds formatted text back
 * to the parser, so a change to one side's units or precision has to suit the other.
 */
#include "core/text/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace text {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The two limits differ in magnitude by one: 9223372036854775808ns is accepted with a minus sign
// and refused without.
constexpr nanoseconds kMax{std::numeric_limits<std::int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<std::int64_t>::min()};

// The long numbers guard precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
// the whole part has to stay in integers. In 0.830103483285477580700h the fraction stops at
// 8301034832854775807, and the last two zeros change neither it nor its scale.
TEST(ParseDuration, AcceptsDurationTexts) {
  const struct {
    std::string text;
    nanoseconds value;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"30s", 30s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"2h45m", 2h + 45min},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"10ns", 10ns},
      {"5.s", 5s},
      {".5s", 500ms},
      {"5.6s", 5s + 600ms},
      {"100.00100s", 100s + 1ms},
      {"10.5s4m", 4min + 10s + 500ms},
      {"-2m3.4s", -(2min + 3s + 400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds{(std::int64_t{1} << 53) + 1}},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto parsed = parseDuration(c.text, &error);
    // Has to be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

// Messages are compared whole, and they quote the text as given, sign included. A unit runs up to
// the next digit or point, so "1h 30m" reports "h " with its space. 3000000h is refused before
// multiplying, since 2^63 / 3600000000000 is 2562047.
TEST(ParseDuration, RefusesMalformedAndOverflowingTexts) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"3", "time: missing unit in duration \"3\""},
      {"30", "time: missing unit in duration \"30\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"\xff\xff", "time: invalid duration \"\xff\xff\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      // Terms that each fit but whose sum wraps 64 bits around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a message left by an earlier one cannot match.
    std::string error;
    EXPECT_FALSE(parseDuration(c.text, &error).has_value()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// "30" has no unit and parseDuration refuses it; here it counts nanoseconds.
TEST(DurationFromConfig, TakesPlainIntegersAsNanoseconds) {
  const struct {
    std::string text;
    nanoseconds value;
  } cases[] = {
      {"30", 30ns},
      {"0", 0ns},
      {"-7", -7ns},
      {"+7", 7ns},
      {"30s", 30s},
      {"1h", 1h},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(durationFromConfig(c.text), c.value) << c.text;
}

// Two routes lead to refusal: 9223372036854775808 is a plain integer one past the range, while
// "1.5" and "0x10" go on to parseDuration and fail over their units.
TEST(DurationFromConfig, RefusesOtherTexts) {
  for (const char* bad : {"", "abc", "1.5", "30 s", "9223372036854775808", "-", "+", "0x10"}) {
    std::string error;
    EXPECT_FALSE(durationFromConfig(bad, &error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// Zeros are dropped only from the right of a fraction, so 8min + 1ns keeps all nine places. Once
// hours are written, zero minutes and seconds are too, as in "2h0m0s".
TEST(FormatDuration, WritesTheOperatorForm) {
  const struct {
    nanoseconds value;
    std::string text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {15us, "15\xC2\xB5s"},
      {1502us, "1.502ms"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {5h + 6min + 7s + 1ms, "5h6m7.001s"},
      {2h, "2h0m0s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.value), c.text) << c.value.count();
    // Text already present shows that appending keeps it, also for zero, which returns early.
    std::string appended = "took ";
    appendDuration(appended, c.value);
    EXPECT_EQ(appended, "took " + c.text) << c.value.count();
  }
}

TEST(FormatDuration, ParsesBack) {
  const nanoseconds samples[] = {1ns, 1502us, 90s, 2h, -1500ms, kMax, kMin};
  for (const nanoseconds d : samples) {
    // An empty optional equals no duration, so a refused text fails here as well.
    EXPECT_EQ(parseDuration(formatDuration(d)), d) << formatDuration(d);
  }
}

}  // namespace
}  // namespace text
