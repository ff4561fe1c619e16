#pragma once

#include <string_view>

namespace logging {

// Write whole lines (line break included) to standard output or standard error: each line goes out
// at once, retrying short writes, and the writers of one stream take turns, so lines of concurrent
// threads never mix and none waits in a buffer. A stream that fails (a reader gone away) drops the
// line: there is nowhere left to report it.
void writeStandardOutput(std::string_view line);
void writeStandardError(std::string_view line);

}  // namespace logging
