/*
 * Splits a system clock time into whole seconds, which localtime_r expands in the process's time
 * zone, and nanoseconds, which are printed separately as the fraction.
 */
#include "core/web/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace web {

std::string formatRfc3339Nano(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - seconds).count();
  // duration_cast truncates toward zero, so a time before the epoch leaves a negative remainder:
  // -0.25 s splits into 0 s and -250000000 ns, which becomes -1 s and 750000000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  ::localtime_r(&whole, &local);

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000", then "005".
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    const long magnitude = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                       (magnitude % 3600) / 60);
  }
  return out;
}

}  // namespace web
