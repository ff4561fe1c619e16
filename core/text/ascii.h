#pragma once

#include <string>
#include <string_view>

namespace text {

// `value` with the ASCII letters A to Z in lower case; every other byte as it is.
std::string asciiLower(std::string_view value);

// `text` without the blanks (spaces and tabs) around it, as header values are read and written.
// Inline: the server core and the HTTP client use it without this library.
inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An HTTP method as Go-style error texts name the operation: "GET" gives "Get", "DELETE" "Delete".
std::string methodWord(std::string_view method);

}  // namespace text
