#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "core/web/output.h"

namespace web {

// The word the framework's own log records carry in "prefix".
inline constexpr std::string_view kLogPrefix = "web";

// One record of the framework's own logger, line break included:
// {"time":"...","level":"ERROR","prefix":"web","file":"recover.cpp","line":42,"message":"..."}
// with the time in RFC 3339 form with nanoseconds and the file and line where it was written.
std::string frameworkLogLine(std::string_view level, std::string_view message,
                             std::source_location where = std::source_location::current());

}  // namespace web
