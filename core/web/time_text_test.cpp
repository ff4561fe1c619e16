/*
 * Checks the RFC 3339 formatter against fixed instants under chosen time zones. The formatter
 * reads the process-wide local zone, so each check holds a guard that sets TZ and restores it on
 * scope exit.
 */
#include "core/web/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace web {
namespace {

// Sets the local zone for one test and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned. An
    // empty optional records that TZ was unset.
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

TEST(TimeTextTest, FormatsRfc3339WithNanoseconds) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1563456120));  // 2019-07-18T13:22:00Z
  struct Case {
    const char* zone;
    nanoseconds fraction;
    const char* expected;
  };
  // POSIX zone texts count hours west of UTC, so "CET-1" prints +01:00 and "<-0330>3:30" turns
  // 13:22 into 09:52-03:30.
  const Case cases[] = {
      {"UTC0", nanoseconds(0), "2019-07-18T13:22:00Z"},
      {"UTC0", nanoseconds(123456789), "2019-07-18T13:22:00.123456789Z"},
      {"UTC0", nanoseconds(120000000), "2019-07-18T13:22:00.12Z"},
      {"UTC0", nanoseconds(1), "2019-07-18T13:22:00.000000001Z"},
      {"CET-1", nanoseconds(500000000), "2019-07-18T14:22:00.5+01:00"},
      {"<-0330>3:30", nanoseconds(0), "2019-07-18T09:52:00-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ZoneGuard zone(c.zone);
    EXPECT_EQ(formatRfc3339Nano(base + duration_cast<system_clock::duration>(c.fraction)),
              c.expected);
  }
}

TEST(TimeTextTest, TimesBeforeTheEpochKeepAPositiveFraction) {
  ZoneGuard zone("UTC0");
  // Truncation gives -1 s and -500 ms; the borrow makes that -2 s and +500 ms, hence 58.5.
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500));
  EXPECT_EQ(formatRfc3339Nano(time), "1969-12-31T23:59:58.5Z");
}

}  // namespace
}  // namespace web
