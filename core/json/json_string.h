#pragma once

#include <string>
#include <string_view>

namespace json {

// Appends `text` to `out` as a quoted JSON string with the standard escapes. Bytes that are not
// valid UTF-8 are written as U+FFFD, one per bad byte, so outside text can never make writing fail.
void appendJsonString(std::string& out, std::string_view text);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Length of the valid UTF-8 sequence that starts `text`, or 0 when its first byte does not start
// one (a stray continuation byte, an overlong form, a surrogate, a cut-off sequence).
std::size_t utf8SequenceLength(std::string_view text);

}  // namespace json
