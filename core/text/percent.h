#pragma once

#include <string>
#include <string_view>

namespace text {

// Percent-encodes a value for use as one path segment: letters, digits, "-", ".", "_" and "~"
// stay as they are, every other byte (the blank, "/", "?", "#", "%" and all non-ASCII bytes
// included) becomes "%" and two upper-case hex digits, so the value can never add a segment,
// a query or a fragment. A value that is exactly "." or ".." stays unchanged too; the HTTP
// exchange must therefore send paths as they are (no dot-segment removal).
std::string escapePathSegment(std::string_view value);

// Percent-encodes a value for use as one query value, as an HTML form does: the unreserved
// characters stay, the blank becomes "+", every other byte "%" and two upper-case hex digits.
std::string escapeQueryValue(std::string_view value);

}  // namespace text
