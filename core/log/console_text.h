#pragma once

#include <string>
#include <string_view>

namespace logging::detail {

// Appends a field value of a console line: unchanged when it is plain printable ASCII without
// blanks, backslashes or quotation marks, otherwise double-quoted with backslash escapes (\n, \t,
// \xNN for other control bytes and bytes that are not UTF-8, \uNNNN for invisible code points).
void appendConsoleValue(std::string& out, std::string_view value);

// Appends the message of a console line as it is, except that control characters are written as
// backslash escapes and bytes that are not UTF-8 as U+FFFD, so that a message can never break the
// line or send terminal sequences.
void appendConsoleMessage(std::string& out, std::string_view message);

}  // namespace logging::detail
