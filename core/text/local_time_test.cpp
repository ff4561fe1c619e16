/*
 * Pins the exact text of local times by switching TZ and comparing whole strings. The formatter
 * keeps the last second it wrote for each layout and thread, so a wrong reuse would show as a
 * stale date, time or zone. One test covers layouts and zones one by one, another walks through
 * moments that share or replace that kept text, and a third does so on four threads. The zone is
 * process-wide: it is set before any formatting and put back by the guard when its scope ends.
 */
#include "core/text/local_time.h"
#include "core/text/zone_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace text {
namespace {

using namespace std::chrono;

using text::testing::ZoneGuard;

TEST(LocalTime, EveryLayoutInEveryKindOfZone) {
  const auto base = system_clock::time_point(seconds(1563456120));  // 2019-07-18T13:22:00Z
  struct Case {
    const char* zone;
    nanoseconds fraction;
    TimeLayout layout;
    const char* expected;
  };
  // POSIX zone strings count west as positive: "CET-1" is one hour east of UTC, so 13:22 becomes
  // 14:22+01:00, and "<-0330>3:30" lies west, giving 09:52-03:30.
  const Case cases[] = {
      {"UTC0", nanoseconds(0), TimeLayout::Rfc3339Nano, "2019-07-18T13:22:00Z"},
      {"UTC0", nanoseconds(123456789), TimeLayout::Rfc3339Nano, "2019-07-18T13:22:00.123456789Z"},
      {"UTC0", nanoseconds(120000000), TimeLayout::Rfc3339Nano, "2019-07-18T13:22:00.12Z"},
      {"UTC0", nanoseconds(1), TimeLayout::Rfc3339Nano, "2019-07-18T13:22:00.000000001Z"},
      {"CET-1", nanoseconds(500000000), TimeLayout::Rfc3339Nano, "2019-07-18T14:22:00.5+01:00"},
      {"<-0330>3:30", nanoseconds(0), TimeLayout::Rfc3339Nano, "2019-07-18T09:52:00-03:30"},

      {"UTC0", nanoseconds(0), TimeLayout::Rfc3339, "2019-07-18T13:22:00Z"},
      {"UTC0", nanoseconds(500000000), TimeLayout::Rfc3339, "2019-07-18T13:22:00Z"},
      {"XYZ-2", nanoseconds(0), TimeLayout::Rfc3339, "2019-07-18T15:22:00+02:00"},
      {"ABC+3:30", nanoseconds(0), TimeLayout::Rfc3339, "2019-07-18T09:52:00-03:30"},

      {"UTC0", nanoseconds(0), TimeLayout::GoDefault, "2019-07-18 13:22:00 +0000 UTC"},
      {"UTC0", nanoseconds(500000000), TimeLayout::GoDefault, "2019-07-18 13:22:00.5 +0000 UTC"},
      {"UTC0", nanoseconds(123456789), TimeLayout::GoDefault,
       "2019-07-18 13:22:00.123456789 +0000 UTC"},
      {"UTC0", nanoseconds(10000), TimeLayout::GoDefault, "2019-07-18 13:22:00.00001 +0000 UTC"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", nanoseconds(0), TimeLayout::GoDefault,
       "2019-07-18 15:22:00 +0200 CEST"},
      {"<-0330>3:30", nanoseconds(0), TimeLayout::GoDefault, "2019-07-18 09:52:00 -0330 -0330"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Built anew for each case, so the old zone is back before the next one starts.
    ZoneGuard zone(c.zone);
    // The cast is needed where the clock's tick is coarser than a nanosecond, since that
    // conversion is not implicit.
    EXPECT_EQ(formatLocalTime(base + duration_cast<system_clock::duration>(c.fraction), c.layout),
              c.expected);
  }
  // The winter side of the same rule: 13:22 UTC in January gets +0100 and CET, where July got
  // +0200 and CEST.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(formatLocalTime(system_clock::from_time_t(1547817720), TimeLayout::GoDefault),
            "2019-01-18 14:22:00 +0100 CET");
}

// Moments one after another as a busy program writes them: many to a second, now and then one
// of another second or layout, and the zone changing in between.
TEST(LocalTime, EachMomentIsWrittenOnItsOwn) {
  const auto base = system_clock::time_point(seconds(1563456120));  // 2019-07-18T13:22:00Z
  // Stays outside the loop, so it also undoes the zones that the steps set themselves.
  ZoneGuard zone("UTC0");
  struct Step {
    const char* zone;  // set before the moment is written, when not null
    nanoseconds at;    // after base
    TimeLayout layout;
    const char* expected;
  };
  // The order matters, as each step meets the text kept by earlier ones. The step at 400ms can
  // reuse the second written at 100ms, because the two layouts in between keep their own. At 24h +
  // 6ms the second is the same as at 24h + 5ms, so only the changed zone forces a new conversion.
  // From XYZ-2 to XYZ-3 the name stays and the offset alone differs.
  const Step steps[] = {
      {nullptr, 100ms, TimeLayout::Rfc3339Nano, "2019-07-18T13:22:00.1Z"},
      {nullptr, 200ms, TimeLayout::Rfc3339, "2019-07-18T13:22:00Z"},
      {nullptr, 300ms, TimeLayout::GoDefault, "2019-07-18 13:22:00.3 +0000 UTC"},
      {nullptr, 400ms, TimeLayout::Rfc3339Nano, "2019-07-18T13:22:00.4Z"},
      {nullptr, 0ns, TimeLayout::Rfc3339Nano, "2019-07-18T13:22:00Z"},
      {nullptr, 1s, TimeLayout::Rfc3339Nano, "2019-07-18T13:22:01Z"},
      {nullptr, 999999999ns, TimeLayout::Rfc3339Nano, "2019-07-18T13:22:00.999999999Z"},
      {nullptr, -1ns, TimeLayout::Rfc3339Nano, "2019-07-18T13:21:59.999999999Z"},
      {nullptr, -1s, TimeLayout::GoDefault, "2019-07-18 13:21:59 +0000 UTC"},
      {nullptr, 24h, TimeLayout::Rfc3339Nano, "2019-07-19T13:22:00Z"},
      {nullptr, 24h + 5ms, TimeLayout::Rfc3339Nano, "2019-07-19T13:22:00.005Z"},
      {"XYZ-2", 24h + 6ms, TimeLayout::Rfc3339Nano, "2019-07-19T15:22:00.006+02:00"},
      {"XYZ-3", 24h + 7ms, TimeLayout::Rfc3339Nano, "2019-07-19T16:22:00.007+03:00"},
      {nullptr, 24h + 8ms, TimeLayout::GoDefault, "2019-07-19 16:22:00.008 +0300 XYZ"},
      {"ABC+3:30", 24h + 9ms, TimeLayout::GoDefault, "2019-07-19 09:52:00.009 -0330 ABC"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 24h, TimeLayout::GoDefault, "2019-07-19 15:22:00 +0200 CEST"},
      {nullptr, -181 * 24h, TimeLayout::GoDefault, "2019-01-18 14:22:00 +0100 CET"},
      {"UTC0", 24h + 10ms, TimeLayout::Rfc3339Nano, "2019-07-19T13:22:00.01Z"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.expected);
    // A null zone leaves the one set by an earlier step in force.
    if (step.zone != nullptr) {
      ::setenv("TZ", step.zone, 1);
      ::tzset();
    }
    EXPECT_EQ(formatLocalTime(base + duration_cast<system_clock::duration>(step.at), step.layout),
              step.expected);
  }
}

// The moments of one second, written on several threads at once, each as it is.
TEST(LocalTime, ThreadsWriteTheirOwnMoments) {
  // Set before the threads start and restored after they are joined, because changing the
  // environment while other threads read it is a data race.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto base = system_clock::time_point(seconds(1563456120));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 1000 share no factor, so 2000 rounds give each thread every millisecond value
        // twice, zero included. Adding t makes the threads differ in the same round.
        const int millis = (i * 7 + t) % 1000;
        // The second changes on every round, so no call finds its own thread's last second and all
        // of them convert anew, side by side.
        const auto at = base + seconds(i % 3) + milliseconds(millis);
        std::string expected = "2019-07-18T15:22:0" + std::to_string(i % 3);
        if (millis != 0) {
          // Adding 1000 and dropping the first digit keeps leading zeros: 7 gives "1007", then
          // "007", while 120 ends as "12". The trimming loop stops because a nonzero value has a
          // nonzero digit.
          std::string digits = std::to_string(1000 + millis).substr(1);
          while (digits.back() == '0') digits.pop_back();
          expected += "." + digits;
        }
        expected += "+02:00";
        // Mismatches are only counted here, atomically as the threads share the counter, and
        // checked once after the join.
        if (formatLocalTime(at, TimeLayout::Rfc3339Nano) != expected) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LocalTime, TimesBeforeTheEpochKeepAPositiveFraction) {
  ZoneGuard zone("UTC0");
  // Truncation splits -1500 ms into -1 s and -500 ms. The formatter then borrows a second, giving
  // -2 s and +500 ms, hence 58.5 and not 59.5.
  const auto time = system_clock::time_point(milliseconds(-1500));
  EXPECT_EQ(formatLocalTime(time, TimeLayout::Rfc3339Nano), "1969-12-31T23:59:58.5Z");
}

TEST(LocalTime, AppendsToWhatIsThere) {
  ZoneGuard zone("UTC0");
  // The formatter cuts the text it keeps out of this same string, so it has to start after these
  // three characters.
  std::string out = "at ";
  appendLocalTime(out, system_clock::time_point(seconds(0)), TimeLayout::Rfc3339);
  EXPECT_EQ(out, "at 1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace text
