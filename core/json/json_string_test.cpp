/*
 * Checks the JSON string writer against an expectation built byte by byte, and against a fixed mix
 * of valid and broken UTF-8.
 */
#include "core/json/json_string.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace json {
namespace {

// How one byte reads inside a JSON string when it stands alone among plain characters.
std::string alone(unsigned char b) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      break;
  }
  if (b < 0x20) {
    // Room for the backslash, the u, four hex digits and the closing zero.
    char escape[7];
    std::snprintf(escape, sizeof escape, "\\u%04x", b);
    return escape;
  }
  if (b >= 0x80) return "\xEF\xBF\xBD";  // a lone byte above ASCII is no UTF-8
  return std::string(1, static_cast<char>(b));
}

TEST(AppendJsonString, EveryByteAtEveryPlaceOfAPlainText) {
  // Lengths on and around multiples of eight put the odd byte at varied places relative to
  // eight-byte words, including a shorter tail.
  for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17, 24}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        // The filler is ASCII, so a byte of 0x80 or above never finds a continuation byte and is
        // replaced by itself.
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        const std::string expected = "\"" + std::string(at, 'a') +
                                     alone(static_cast<unsigned char>(byte)) +
                                     std::string(length - at - 1, 'a') + "\"";
        // Starting with text in the output shows that the call appends and does not overwrite.
        std::string out = "x";
        appendJsonString(out, text);
        ASSERT_EQ(out, "x" + expected) << length << " " << at << " " << byte;
      }
    }
  }
}

TEST(AppendJsonString, KeepsValidUtf8AndReplacesEachBadByte) {
  std::string out;
  // C3 before a space is a cut-off sequence and gives one replacement; the surrogate ED A0 80
  // gives three.
  appendJsonString(out, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3 \xED\xA0\x80");
  EXPECT_EQ(out,
            "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD "
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace json
