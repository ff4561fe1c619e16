#pragma once

#include <string_view>

#include "core/log/log.h"

// The logging set-up of both programs.
namespace logging {

// Called once at start, before any other thread exists, with the lower-cased option values and the
// program's application name. Sets the time member to whole Unix seconds, the global level
// ("debug", "info", "warn", "error"; anything else means info) and the form ("json" and "console"
// give JSON lines, anything else coloured console lines), and adds `app` to every record unless the
// level is debug.
void initLogging(std::string_view level, std::string_view format, std::string_view appName);

}  // namespace logging
