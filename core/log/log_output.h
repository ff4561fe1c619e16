#pragma once

#include <functional>
#include <string_view>

namespace logging::detail {

// Writes one finished line to standard error (or the test sink) in one piece: lines of different
// threads never mix.
void writeLine(std::string_view line);

void setSink(std::function<void(std::string_view line)> sink);

}  // namespace logging::detail
