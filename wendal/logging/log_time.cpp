/*
 * Renders a time as local text; appendRfc3339Local keeps each thread's latest result and calls
 * formatRfc3339Local again only when the second changes.
 */
#include "wendal/logging/log_time.h"

#include <fmt/format.h>

#include <cstdlib>

namespace logging::detail {

std::string formatRfc3339Local(std::time_t seconds) {
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    // Out of the calendar's range: fall back to the plain number rather than fail the record.
    return fmt::format("{}", static_cast<long long>(seconds));
  }
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out.push_back('Z');
  } else {
    // Sign and digits are split because quotient and remainder of a negative offset would carry
    // the sign too: -210 minutes gives 3 and 30, hence -03:30.
    const long magnitude = std::labs(offsetMinutes);
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+',
                   magnitude / 60, magnitude % 60);
  }
  return out;
}

void appendRfc3339Local(std::string& out, std::time_t seconds) {
  struct Cache {
    std::time_t seconds = -1;
    std::string text;
  };
  thread_local Cache cache;
  // The empty text marks an unused cache, since the initial -1 is also a valid time.
  if (cache.seconds != seconds || cache.text.empty()) {
    cache.text = formatRfc3339Local(seconds);
    cache.seconds = seconds;
  }
  out.append(cache.text);
}

}  // namespace logging::detail
