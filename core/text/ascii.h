#pragma once

#include <string>
#include <string_view>

namespace text {

// `value` with the ASCII letters A to Z in lower case; every other byte as it is.
std::string asciiLower(std::string_view value);

// An HTTP method as Go-style error texts name the operation: "GET" gives "Get", "DELETE" "Delete".
std::string methodWord(std::string_view method);

}  // namespace text
