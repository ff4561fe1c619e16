/*
 * Turns text into quoted JSON and repairs broken UTF-8, each in one forward walk over the bytes.
 * The JSON writer copies a run of plain ASCII in bulk, then handles the single byte or sequence
 * that stopped it before looking for the next run. Both walks let the sequence check decide how
 * far to step: a length of 0 yields one U+FFFD and a step of one byte, so the loops always
 * advance.
 */
#include "core/json/json_string.h"

#include <cstdint>

#include "core/text/byte_lanes.h"

namespace json {

namespace {

// Where the run of printable ASCII other than '"' and '\\' from `at` ends.
std::size_t plainRunEnd(std::string_view text, std::size_t at) {
  // The word test and the byte test must stop at the same bytes, or the end of a run would depend
  // on which of them looked at it.
  return text::lanes::firstStop(
      text, at,
      [](std::uint64_t word) {
        return text::lanes::nonAscii(word) | text::lanes::below(word, 0x20) |
               text::lanes::equalTo(word, '"') | text::lanes::equalTo(word, '\\');
      },
      [](unsigned char b) { return b < 0x20 || b >= 0x80 || b == '"' || b == '\\'; });
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(text[0]);
  if (c0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only encode values below 0x80, which would be
  // overlong.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    length = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    length = 3;
    if (c0 == 0xE0) low = 0xA0;   // no overlong forms
    if (c0 == 0xED) high = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    length = 4;
    if (c0 == 0xF0) low = 0x90;
    if (c0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // The size check above makes this read and those of the loop below stay inside the text.
  const auto c1 = static_cast<unsigned char>(text[1]);
  if (c1 < low || c1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  return length;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of printable ASCII other than '"' and '\\' goes out as it is, in one append.
    const std::size_t plain = plainRunEnd(text, i);
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(text.substr(i));
      if (n == 0) {
        // Stepping by one lets the next byte be judged afresh: ED A0 80 gives three replacements,
        // since A0 and 80 cannot start a sequence either.
        out.append(kReplacement);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  // Only a first guess, as a replaced byte grows to three.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace json
