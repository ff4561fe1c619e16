#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Parses a duration text: an optional sign and one or more decimal numbers (with an optional
// fraction), each followed by a unit "ns", "us" ("µs", "μs"), "ms", "s", "m" or "h", such as
// "300ms", "-1.5h" or "2h45m"; a bare "0" is zero. Returns nullopt when the text is malformed
// or the value does not fit a signed 64-bit count of nanoseconds; `error`, when given, then
// receives a message such as `time: invalid duration "1x"`.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text,
                                                      std::string* error = nullptr);

// Parses a configured duration: a plain decimal integer with an optional sign counts
// nanoseconds ("30" is 30ns), anything else must be a duration text as for parseDuration.
std::optional<std::chrono::nanoseconds> durationFromConfig(std::string_view text,
                                                           std::string* error = nullptr);

// Writes a duration the way operators read it in logs: "0s", "1.502ms", "15µs", "1m30s",
// "2h0m0s", "-1.5s"; units below the second for durations shorter than one second.
std::string formatDuration(std::chrono::nanoseconds duration);
// The same, appended to `out`.
void appendDuration(std::string& out, std::chrono::nanoseconds duration);

}  // namespace text
