/*
 * Turns a field value or a message into text for one console line, appended to the caller's
 * string. Both paths copy ordinary bytes, give ASCII control bytes to the same escape helpers and
 * ask json::utf8SequenceLength how far a sequence that starts at 0x80 or above reaches. Values are
 * also quoted when one of their bytes calls for it, and invisible code points in them become
 * escapes.
 */
#include "core/log/console_text.h"

#include <cstdint>

#include "core/json/json_string.h"

namespace logging::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// One such byte is enough to have the whole value quoted. An empty value has none, so it is
// appended as nothing, without quotation marks.
bool needsQuotes(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '\\' || c == '"') return true;
  }
  return false;
}

// Expects a whole sequence of two to four bytes, since nothing is checked here. The lead byte
// gives its low bits and each later byte adds six more: E2 80 8B goes from 0x2 to 0x80 to 0x200B.
std::uint32_t decodeUtf8(std::string_view sequence) {
  const auto c0 = static_cast<unsigned char>(sequence[0]);
  std::uint32_t code = sequence.size() == 2   ? c0 & 0x1F
                       : sequence.size() == 3 ? c0 & 0x0F
                                              : c0 & 0x07;
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    code = (code << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return code;
}

// Code points above ASCII that show nothing or move text around: C1 controls, line and paragraph
// separators, zero-width and direction marks, the byte order mark.
bool isInvisible(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0xAD || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x2064) ||
         (code >= 0x2066 && code <= 0x206F) || code == 0xFEFF;
}

void appendByteEscape(std::string& out, unsigned char c) {
  out.append("\\x");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// The escape of an ASCII control byte, or nullptr when it has no short form.
const char* shortEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

void appendControlEscape(std::string& out, unsigned char c) {
  if (const char* escape = shortEscape(c)) {
    out.append(escape);
  } else {
    appendByteEscape(out, c);
  }
}

}  // namespace

void appendConsoleValue(std::string& out, std::string_view value) {
  if (!needsQuotes(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const std::size_t length = json::utf8SequenceLength(value.substr(i));
      if (length == 0) {
        // Only this one byte is escaped and passed over, so a good sequence right after it is
        // still read from its start.
        appendByteEscape(out, c);
        ++i;
        continue;
      }
      const std::string_view sequence = value.substr(i, length);
      const std::uint32_t code = decodeUtf8(sequence);
      if (isInvisible(code)) {
        out.append("\\u");
        // Four digits are enough because isInvisible accepts nothing above 0xFEFF; 0x200B comes
        // out as 200b.
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
      } else {
        out.append(sequence);
      }
      i += length;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      appendControlEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

void appendConsoleMessage(std::string& out, std::string_view message) {
  std::size_t i = 0;
  while (i < message.size()) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c >= 0x80) {
      const std::size_t length = json::utf8SequenceLength(message.substr(i));
      if (length == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(message.substr(i, length));
        i += length;
      }
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      appendControlEscape(out, c);
    } else {
      // Quotation marks and backslashes are copied too, as a message is not enclosed in quotes.
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
}

}  // namespace logging::detail
