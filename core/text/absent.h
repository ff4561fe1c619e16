#pragma once

#include <string_view>

namespace text {

// Printed wherever a message shows a value that is absent (a null optional, a missing field).
inline constexpr std::string_view kAbsent = "<nil>";

}  // namespace text
