#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Lower-case hex digits of the bytes, two per byte.
std::string hexEncode(std::string_view bytes);

// Decodes pairs of hex digits (either case) into bytes; nullopt on an odd length or a character
// that is not a hex digit.
std::optional<std::string> hexDecode(std::string_view digits);

// Decodes the pairs of hex digits (either case) at the start of `digits` into `out`, which has room
// for digits.size() / 2 bytes, up to the first pair with a character that is not a hex digit (its
// byte is not written) or a last digit without partner. Returns the number of bytes written.
std::size_t hexDecodePrefix(std::string_view digits, char* out);

// Lower-case hex of a signed integer, a minus sign before the magnitude of a negative one:
// 255 gives "ff", -255 gives "-ff", 0 gives "0".
std::string formatHexSigned(std::int64_t value);

}  // namespace text
