#pragma once

#include <cstddef>
#include <optional>
#include <span>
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

// The same into `out`, with no allocation when `out` has room for the longest decoding the
// length allows (three bytes for every four characters, and two more); the count of bytes
// written, or nullopt when `encoded` is malformed or its bytes do not fit.
std::optional<std::size_t> base64UrlDecodeInto(std::string_view encoded, std::span<char> out);

}  // namespace text
