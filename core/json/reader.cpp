// The cursor that reads values out of text the syntax check has accepted.

#include <array>
#include <cstdint>

#include "core/json/codec.h"
#include "core/text/byte_lanes.h"

namespace json::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at the start of `text`, or -1.
int escapedUnit(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

void appendUtf8(std::string& out, std::uint32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool isSurrogate(int unit) {
  return unit >= 0xD800 && unit < 0xE000;
}

// Unescapes the body of a string literal (without its quotes). A lone or reversed surrogate and
// any byte that is not part of valid UTF-8 become U+FFFD.
void unescape(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\' && i + 1 < body.size()) {
      const char e = body[i + 1];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          const int unit = escapedUnit(body.substr(i));
          if (unit < 0) {  // cannot happen after the syntax check
            out.append(kReplacement);
            i += 2;
            continue;
          }
          i += 6;
          if (!isSurrogate(unit)) {
            appendUtf8(out, static_cast<std::uint32_t>(unit));
            continue;
          }
          const int low = escapedUnit(body.substr(i));
          if (unit < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
            appendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                (static_cast<std::uint32_t>(low) - 0xDC00));
            i += 6;
          } else {
            out.append(kReplacement);
          }
          continue;
        }
        default:  // '"', '\\', '/'
          out.push_back(e);
          break;
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(body.substr(i));
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(body.substr(i, n));
      i += n;
    }
  }
}

// True when `body` can be used as it is: no escapes and nothing but valid UTF-8.
bool isPlain(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(body.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// What skipping a container needs to know of a byte: nothing, or that it opens a string, opens a
// container or closes one.
enum class SkipClass : unsigned char { Plain, Quote, Open, Close };

constexpr std::array<SkipClass, 256> kSkipClasses = [] {
  std::array<SkipClass, 256> classes{};
  classes['"'] = SkipClass::Quote;
  classes['{'] = SkipClass::Open;
  classes['['] = SkipClass::Open;
  classes['}'] = SkipClass::Close;
  classes[']'] = SkipClass::Close;
  return classes;
}();

constexpr std::array<bool, 256> kDelimiters = [] {
  std::array<bool, 256> delimiters{};
  for (const unsigned char c : std::string_view(",:}] \t\r\n\"{[")) delimiters[c] = true;
  return delimiters;
}();

// The offset of the first byte at or after `i` that is a quote or a backslash (or, with
// `stopAtHigh`, a byte of 0x80 or above); `size` when there is none.
std::size_t findStringStop(const char* data, std::size_t size, std::size_t i, bool stopAtHigh) {
  return text::lanes::firstStop(
      {data, size}, i,
      [stopAtHigh](std::uint64_t word) {
        std::uint64_t hits = text::lanes::equalTo(word, '"') | text::lanes::equalTo(word, '\\');
        if (stopAtHigh) hits |= text::lanes::nonAscii(word);
        return hits;
      },
      [stopAtHigh](unsigned char c) { return c == '"' || c == '\\' || (stopAtHigh && c >= 0x80); });
}

// The offset just past the string literal whose opening quote is at `quote`, or `size` when it is
// not closed. A backslash escapes the byte after it.
std::size_t stringEnd(const char* data, std::size_t size, std::size_t quote) {
  if (quote + 1 >= size) return size;
  std::size_t i = quote + 1;
  for (;;) {
    i = findStringStop(data, size, i, false);
    if (i >= size) return size;
    if (data[i] == '"') return i + 1;
    if (size - i <= 2) return size;
    i += 2;
  }
}

// The offset just past the container whose opening bracket is at `open`, or `size` when it is not
// closed. Only strings and brackets matter for where it ends.
std::size_t containerEnd(const char* data, std::size_t size, std::size_t open) {
  std::size_t depth = 1;
  std::size_t i = open + 1;
  while (i < size) {
    switch (kSkipClasses[static_cast<unsigned char>(data[i])]) {
      case SkipClass::Plain:
        ++i;
        break;
      case SkipClass::Quote:
        i = stringEnd(data, size, i);
        break;
      case SkipClass::Open:
        ++depth;
        ++i;
        break;
      case SkipClass::Close:
        ++i;
        if (--depth == 0) return i;
        break;
    }
  }
  return size;
}

}  // namespace

void Reader::skipWhiteSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    ++pos_;
  }
}

Token Reader::peek() {
  skipWhiteSpace();
  switch (at(pos_)) {
    case '{':
      return Token::Object;
    case '[':
      return Token::Array;
    case '"':
      return Token::String;
    case 't':
      return Token::True;
    case 'f':
      return Token::False;
    case 'n':
      return Token::Null;
    case '\0':
      if (pos_ >= text_.size()) return Token::End;
      return Token::Number;
    default:
      return Token::Number;
  }
}

// Moves past the string literal that starts at the cursor.
void Reader::skipString() {
  pos_ = stringEnd(text_.data(), text_.size(), pos_);
}

void Reader::readString(std::string& out) {
  skipWhiteSpace();
  const std::size_t start = pos_;
  skipString();
  const std::size_t end = pos_ > start + 1 ? pos_ - 1 : start + 1;
  const std::string_view body =
      start + 1 <= text_.size() ? text_.substr(start + 1, end - (start + 1)) : std::string_view{};
  if (isPlain(body)) {
    out.assign(body);
  } else {
    unescape(body, out);
  }
}

std::string_view Reader::readKey(std::string& scratch) {
  skipWhiteSpace();
  const std::size_t start = pos_;
  // Most keys are plain ASCII: one pass finds the closing quote and whether the key needs work.
  if (start + 1 < text_.size()) {
    const std::size_t i = findStringStop(text_.data(), text_.size(), start + 1, true);
    if (i < text_.size() && text_[i] == '"') {
      pos_ = i + 1;
      skipWhiteSpace();
      if (at(pos_) == ':') ++pos_;
      return text_.substr(start + 1, i - (start + 1));
    }
  }
  skipString();
  const std::size_t end = pos_ > start + 1 ? pos_ - 1 : start + 1;
  const std::string_view body =
      start + 1 <= text_.size() ? text_.substr(start + 1, end - (start + 1)) : std::string_view{};
  skipWhiteSpace();
  if (at(pos_) == ':') ++pos_;
  if (isPlain(body)) return body;
  unescape(body, scratch);
  return scratch;
}

std::string_view Reader::readNumber() {
  skipWhiteSpace();
  const std::size_t start = pos_;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      break;
    }
    ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

void Reader::readLiteral() {
  skipWhiteSpace();
  while (pos_ < text_.size() && text_[pos_] >= 'a' && text_[pos_] <= 'z') ++pos_;
}

std::string_view Reader::skipValue() {
  skipWhiteSpace();
  const std::size_t start = pos_;
  if (pos_ >= text_.size()) return text_.substr(start, 0);
  switch (text_[pos_]) {
    case '{':
    case '[':
      pos_ = containerEnd(text_.data(), text_.size(), pos_);
      break;
    case '"':
      skipString();
      break;
    case '}':
    case ']':
    case ',':
    case ':':
      ++pos_;
      break;
    default:
      // A number or true, false, null: up to the next delimiter (never stalls).
      do {
        ++pos_;
      } while (pos_ < text_.size() && !kDelimiters[static_cast<unsigned char>(text_[pos_])]);
      break;
  }
  return text_.substr(start, pos_ - start);
}

bool Reader::next(bool& first) {
  skipWhiteSpace();
  const char c = at(pos_);
  if (c == '}' || c == ']') {
    ++pos_;
    return false;
  }
  if (pos_ >= text_.size()) return false;
  if (!first) {
    if (c != ',') return false;
    ++pos_;
  }
  first = false;
  return true;
}

}  // namespace json::detail
