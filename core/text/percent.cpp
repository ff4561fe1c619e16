/*
 * Percent-encodes a value byte by byte in one shared loop; the two public functions differ only in
 * whether a blank becomes "%20" or "+".
 */
#include "core/text/percent.h"

namespace text {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view value, bool blankAsPlus) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Where char is signed, 0xC3 would be negative and give a wrong digit index; unsigned, it
    // splits into 12 and 3, "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view value) {
  return escape(value, false);
}

std::string escapeQueryValue(std::string_view value) {
  return escape(value, true);
}

}  // namespace text
