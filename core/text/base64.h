#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// Standard alphabet with "=" padding (RFC 4648 section 4), as basic authorisation uses it.
std::string base64Encode(std::string_view bytes);

// Decodes the padded standard form; nullopt on a character outside the alphabet, missing or
// misplaced padding, or a truncated final group. Line breaks (CR, LF) are skipped.
std::optional<std::string> base64Decode(std::string_view encoded);

// URL-safe alphabet ("-" and "_") without padding (RFC 4648 section 5), as JSON Web Tokens use it.
std::string base64UrlEncode(std::string_view bytes);

// Decodes the unpadded URL-safe form; nullopt on any "=", a character outside the alphabet or a
// length that no encoding produces. Line breaks (CR, LF) are skipped.
std::optional<std::string> base64UrlDecode(std::string_view encoded);

}  // namespace text
