#pragma once

#include <chrono>
#include <string>

namespace text {

// The ways the programs write a moment in local time.
enum class TimeLayout {
  Rfc3339,      // 2019-07-18T13:22:00+02:00 (a trailing Z for a zero offset): console log lines
  Rfc3339Nano,  // 2019-07-18T13:22:00.1234567+02:00, the fraction without trailing zeros (none
                // when it is zero): the HTTP framework's access log and records
  GoDefault,    // 2019-07-18 13:22:00.5 +0200 CEST, the fraction as in Rfc3339Nano: file times
};

// Appends `time` as local time in `layout`. A moment outside the calendar's range is written as
// its number of seconds since the Unix epoch.
void appendLocalTime(std::string& out, std::chrono::system_clock::time_point time,
                     TimeLayout layout);
std::string formatLocalTime(std::chrono::system_clock::time_point time, TimeLayout layout);

}  // namespace text
