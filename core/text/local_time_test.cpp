#include "core/text/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace text {
namespace {

using namespace std::chrono;

// Sets the local zone for one test and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTime, EveryLayoutInEveryKindOfZone) {
  const auto base = system_clock::time_point(seconds(1563456120));  // 2019-07-18T13:22:00Z
  struct Case {
    const char* zone;
    nanoseconds fraction;
    TimeLayout layout;
    const char* expected;
  };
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
    ZoneGuard zone(c.zone);
    EXPECT_EQ(formatLocalTime(base + duration_cast<system_clock::duration>(c.fraction), c.layout),
              c.expected);
  }
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(formatLocalTime(system_clock::from_time_t(1547817720), TimeLayout::GoDefault),
            "2019-01-18 14:22:00 +0100 CET");
}

TEST(LocalTime, TimesBeforeTheEpochKeepAPositiveFraction) {
  ZoneGuard zone("UTC0");
  const auto time = system_clock::time_point(milliseconds(-1500));
  EXPECT_EQ(formatLocalTime(time, TimeLayout::Rfc3339Nano), "1969-12-31T23:59:58.5Z");
}

TEST(LocalTime, AppendsToWhatIsThere) {
  ZoneGuard zone("UTC0");
  std::string out = "at ";
  appendLocalTime(out, system_clock::time_point(seconds(0)), TimeLayout::Rfc3339);
  EXPECT_EQ(out, "at 1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace text
