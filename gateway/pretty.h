#pragma once

#include <string>
#include <string_view>

namespace gateway {

// `text` re-indented as JSON for debug records: one tab per nesting level, one member or element
// per line, a blank after each colon, empty objects and lists on one line. Text that is not JSON
// comes back unchanged.
std::string jsonPrettyPrint(std::string_view text);

}  // namespace gateway
