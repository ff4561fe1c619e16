#pragma once

#include <chrono>
#include <string>

namespace web {

// Local time in RFC 3339 form with nanoseconds, trailing zeros of the fraction dropped (no fraction
// when it is zero) and "Z" for a zero offset: "2019-07-18T13:22:00.1234567+02:00".
std::string formatRfc3339Nano(std::chrono::system_clock::time_point time);

}  // namespace web
