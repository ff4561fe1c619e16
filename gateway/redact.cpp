#include "gateway/redact.h"

#include <array>

namespace gateway {
namespace {

constexpr std::array<std::string_view, 4> kMaskedNames = {"appkey", "app_key", "applicationkey",
                                                          "pac"};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// The index just past the string that opens at `at` (a quotation mark), or the end of the text.
std::size_t endOfString(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The index just past the value that starts at `at`: a string, an object or list with everything
// nested in it, or a bare word (number, true, false, null).
std::size_t endOfValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  const char first = text[at];
  if (first == '"') return endOfString(text, at);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = endOfString(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  std::size_t i = at;
  while (i < text.size() && !isBlank(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name inside a quoted JSON string, lower-cased, with its escapes resolved as far as names of
// plain letters need it ("\u0070ac" is "pac").
std::string lowerName(std::string_view quoted) {
  std::string name;
  const std::size_t end =
      quoted.size() >= 2 && quoted.back() == '"' ? quoted.size() - 1 : quoted.size();
  for (std::size_t i = 1; i < end; ++i) {
    char c = quoted[i];
    if (c == '\\' && i + 1 < end) {
      const char escaped = quoted[++i];
      c = escaped;
      if (escaped == 'u' && i + 4 < end) {
        int code = 0;
        bool valid = true;
        for (std::size_t k = 1; k <= 4; ++k) {
          const int digit = hexDigit(quoted[i + k]);
          valid = valid && digit >= 0;
          code = code * 16 + (digit < 0 ? 0 : digit);
        }
        // A character outside ASCII cannot be part of a masked name.
        c = valid && code < 0x80 ? static_cast<char>(code) : '\x01';
        i += 4;
      }
    }
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return name;
}

bool isMaskedName(std::string_view quoted) {
  const std::string name = lowerName(quoted);
  for (std::string_view masked : kMaskedNames) {
    if (name == masked) return true;
  }
  return false;
}

}  // namespace

std::string maskKeyMembers(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out += body[i++];
      continue;
    }
    const std::size_t stringEnd = endOfString(body, i);
    const std::string_view quoted = body.substr(i, stringEnd - i);
    out += quoted;
    i = stringEnd;
    const std::size_t colon = skipBlanks(body, stringEnd);
    if (colon >= body.size() || body[colon] != ':' || !isMaskedName(quoted)) continue;
    const std::size_t valueStart = skipBlanks(body, colon + 1);
    out += body.substr(stringEnd, valueStart - stringEnd);
    const std::size_t valueEnd = endOfValue(body, valueStart);
    if (valueEnd > valueStart) {
      out += '"';
      out += kMaskedValue;
      out += '"';
    }
    i = valueEnd;
  }
  return out;
}

}  // namespace gateway
