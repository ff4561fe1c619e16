#pragma once

#include <ctime>
#include <string>

namespace logging::detail {

// `seconds` since the Unix epoch as local time in RFC 3339 form with seconds and the zone:
// 2019-07-18T13:22:00+02:00, or a trailing Z when the local offset is zero.
std::string formatRfc3339Local(std::time_t seconds);

// Appends formatRfc3339Local(seconds); remembers the last second per thread, as records mostly come
// many to a second.
void appendRfc3339Local(std::string& out, std::time_t seconds);

}  // namespace logging::detail
