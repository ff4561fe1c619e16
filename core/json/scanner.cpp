// The syntax check that runs before any value is read. Well-formed text, the common case, passes a
// tight single pass (about three times as fast as the state machine: BM_ValidateEvents); text that
// pass does not accept goes to a byte-at-a-time state machine, so the error texts and offsets name
// the exact byte at fault. Neither costs stack for nesting depth.

#include <cstdint>
#include <vector>

#include "core/json/codec.h"
#include "core/text/byte_lanes.h"

namespace json::detail {

namespace {

// The state says which bytes may come next, but not which container is open; that is on the
// scanner's stack, and endValue combines the two.
enum class State {
  BeginValue,
  BeginValueOrEmpty,   // after '['
  BeginStringOrEmpty,  // after '{'
  BeginString,         // after ',' in an object
  EndValue,
  EndTop,
  InString,
  InStringEsc,
  InStringEscU,
  InStringEscU1,
  InStringEscU12,
  InStringEscU123,
  Neg,
  One,   // in the integer part after a non-zero first digit
  Zero,  // after a leading 0 (or the whole integer part)
  Dot,
  Dot0,
  E,
  ESign,
  E0,
  T,
  Tr,
  Tru,
  F,
  Fa,
  Fal,
  Fals,
  N,
  Nu,
  Nul,
  Error,
};

// What one byte did. EndObject and EndArray report a closing bracket, while End means the byte
// lies past the top-level value; validate needs both kinds to find where a streamed value stops.
enum class Op { Continue, SkipSpace, EndObject, EndArray, End, Error };

// An object's entry alternates: ObjectKey until the colon, ObjectValue from there until the comma.
// That is how endValue knows whether a finished string was a key.
enum class Container : unsigned char { ObjectKey, ObjectValue, ArrayValue };

bool isSpace(unsigned char c) {
  // One compare for the common byte above the blank; a bit of the mask for the four below.
  constexpr std::uint64_t kSpaces = std::uint64_t{1} << ' ' | std::uint64_t{1} << '\t' |
                                    std::uint64_t{1} << '\r' | std::uint64_t{1} << '\n';
  return c <= ' ' && (kSpaces >> c & 1u) != 0;
}

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as the error texts quote it: 'x', '\n', '\x01', '"', '\''.
std::string quoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  if (c < 0x20 || c == 0x7F) return std::string{"'\\x"} + kHex[c >> 4] + kHex[c & 0xF] + "'";
  // Other bytes are quoted as the Latin-1 character of the same number.
  if (c < 0xA1 || c == 0xAD) return std::string{"'\\u00"} + kHex[c >> 4] + kHex[c & 0xF] + "'";
  // Two-byte UTF-8 for what is left, 0xA1 and up except 0xAD. For 0xE9 the bytes are 0xC0 | 3 =
  // 0xC3 and 0x80 | 0x29 = 0xA9, which is é.
  return std::string{'\'', static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)),
                     '\''};
}

// Takes one byte per step call and keeps nesting in a heap vector instead of recursing. The caller
// must count the byte in bytes before it calls step, because error offsets are taken from there.
class Scanner {
 public:
  Op step(unsigned char c) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return Op::SkipSpace;
        // The array is already on the stack, so endValue can close it as if an element had just
        // ended. After a comma the state is BeginValue instead, which is why [1,] is refused.
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginValue:
        return beginValue(c);
      case State::BeginStringOrEmpty:
        if (isSpace(c)) return Op::SkipSpace;
        if (c == '}') {
          // The opening brace pushed ObjectKey, under which endValue accepts nothing but a colon.
          // Switching the entry lets the closing brace end an empty object.
          stack_.back() = Container::ObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case State::BeginString:
        return beginString(c);
      case State::EndValue:
        return endValue(c);
      case State::EndTop:
        return endTop(c);
      case State::InString:
        if (c == '"') {
          // Keys and values both end here. Which one it was comes out at the next byte, when
          // endValue looks at the top of the stack.
          state_ = State::EndValue;
          return Op::Continue;
        }
        if (c == '\\') {
          state_ = State::InStringEsc;
          return Op::Continue;
        }
        // Control bytes must be escaped inside a string. Bytes of 0x80 and above pass without a
        // UTF-8 check.
        if (c < 0x20) return error(c, "in string literal");
        return Op::Continue;
      case State::InStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = State::InString;
            return Op::Continue;
          case 'u':
            state_ = State::InStringEscU;
            return Op::Continue;
          default:
            return error(c, "in string escape code");
        }
      case State::InStringEscU:
      case State::InStringEscU1:
      case State::InStringEscU12:
      case State::InStringEscU123:
        if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
        // The four states count the hex digits; after the fourth the string goes on as normal.
        state_ = state_ == State::InStringEscU     ? State::InStringEscU1
                 : state_ == State::InStringEscU1  ? State::InStringEscU12
                 : state_ == State::InStringEscU12 ? State::InStringEscU123
                                                   : State::InString;
        return Op::Continue;
      case State::Neg:
        if (c == '0') {
          state_ = State::Zero;
          return Op::Continue;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::One;
          return Op::Continue;
        }
        return error(c, "in numeric literal");
      case State::One:
        if (isDigit(c)) return Op::Continue;
        return zero(c);
      case State::Zero:
        // A second digit is not taken here but goes on to endValue, so 01 on its own fails with
        // the 1 reported as coming after the top-level value.
        return zero(c);
      case State::Dot:
        if (isDigit(c)) {
          state_ = State::Dot0;
          return Op::Continue;
        }
        return error(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (isDigit(c)) return Op::Continue;
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return Op::Continue;
        }
        // A number has no closing byte of its own. The byte after it shows that it ended, and that
        // same byte must still be judged as a comma, bracket or blank.
        return endValue(c);
      case State::E:
        if (c == '+' || c == '-') {
          state_ = State::ESign;
          return Op::Continue;
        }
        return eSign(c);
      case State::ESign:
        return eSign(c);
      case State::E0:
        if (isDigit(c)) return Op::Continue;
        return endValue(c);
      case State::T:
        return literal(c, 'r', State::Tr, "in literal true (expecting 'r')");
      case State::Tr:
        return literal(c, 'u', State::Tru, "in literal true (expecting 'u')");
      case State::Tru:
        return literal(c, 'e', State::EndValue, "in literal true (expecting 'e')");
      case State::F:
        return literal(c, 'a', State::Fa, "in literal false (expecting 'a')");
      case State::Fa:
        return literal(c, 'l', State::Fal, "in literal false (expecting 'l')");
      case State::Fal:
        return literal(c, 's', State::Fals, "in literal false (expecting 's')");
      case State::Fals:
        return literal(c, 'e', State::EndValue, "in literal false (expecting 'e')");
      case State::N:
        return literal(c, 'u', State::Nu, "in literal null (expecting 'u')");
      case State::Nu:
        return literal(c, 'l', State::Nul, "in literal null (expecting 'l')");
      case State::Nul:
        return literal(c, 'l', State::EndValue, "in literal null (expecting 'l')");
      case State::Error:
        return Op::Error;
    }
    return Op::Error;
  }

  // Inside a string, after its opening quote or a completed escape: plain bytes change nothing.
  bool inPlainString() const { return state_ == State::InString; }
  bool endedTop() const { return endTop_; }
  bool stackEmpty() const { return stack_.empty(); }
  const std::string& message() const { return message_; }
  std::size_t errorOffset() const { return errorOffset_; }
  // Bytes consumed so far, including the one being stepped. An error offset is therefore one more
  // than the index: a bad first byte gives 1.
  std::size_t bytes = 0;

 private:
  Op beginValue(unsigned char c) {
    if (isSpace(c)) return Op::SkipSpace;
    switch (c) {
      case '{':
        // Set before push, which replaces the state with Error when the nesting is too deep.
        state_ = State::BeginStringOrEmpty;
        return push(c, Container::ObjectKey);
      case '[':
        state_ = State::BeginValueOrEmpty;
        return push(c, Container::ArrayValue);
      case '"':
        state_ = State::InString;
        return Op::Continue;
      case '-':
        state_ = State::Neg;
        return Op::Continue;
      case '0':
        state_ = State::Zero;
        return Op::Continue;
      case 't':
        state_ = State::T;
        return Op::Continue;
      case 'f':
        state_ = State::F;
        return Op::Continue;
      case 'n':
        state_ = State::N;
        return Op::Continue;
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      state_ = State::One;
      return Op::Continue;
    }
    return error(c, "looking for beginning of value");
  }

  Op beginString(unsigned char c) {
    if (isSpace(c)) return Op::SkipSpace;
    if (c == '"') {
      state_ = State::InString;
      return Op::Continue;
    }
    return error(c, "looking for beginning of object key string");
  }

  Op endValue(unsigned char c) {
    // Strings, literals and numbers at the top level finish here, one byte late. Containers do not
    // come this way, since pop has already moved to EndTop.
    if (stack_.empty()) {
      state_ = State::EndTop;
      endTop_ = true;
      return endTop(c);
    }
    if (isSpace(c)) {
      // Needed for numbers, whose state would otherwise still accept digits after the blank. With
      // it, [1 2] fails at the 2.
      state_ = State::EndValue;
      return Op::SkipSpace;
    }
    switch (stack_.back()) {
      case Container::ObjectKey:
        if (c == ':') {
          stack_.back() = Container::ObjectValue;
          state_ = State::BeginValue;
          return Op::Continue;
        }
        return error(c, "after object key");
      case Container::ObjectValue:
        if (c == ',') {
          stack_.back() = Container::ObjectKey;
          state_ = State::BeginString;
          return Op::Continue;
        }
        if (c == '}') {
          pop();
          return Op::EndObject;
        }
        return error(c, "after object key:value pair");
      case Container::ArrayValue:
        if (c == ',') {
          state_ = State::BeginValue;
          return Op::Continue;
        }
        if (c == ']') {
          pop();
          return Op::EndArray;
        }
        return error(c, "after array element");
    }
    return error(c, "");
  }

  // Returns End even for a bad byte, with the error recorded on the side. A streaming caller takes
  // End as the end of the value and ignores the message; otherwise validate reports the message.
  Op endTop(unsigned char c) {
    if (!isSpace(c)) error(c, "after top-level value");
    return Op::End;
  }

  // Shared by both integer states: a fraction or exponent may follow, and other bytes end the
  // number.
  Op zero(unsigned char c) {
    if (c == '.') {
      state_ = State::Dot;
      return Op::Continue;
    }
    if (c == 'e' || c == 'E') {
      state_ = State::E;
      return Op::Continue;
    }
    return endValue(c);
  }

  Op eSign(unsigned char c) {
    if (isDigit(c)) {
      state_ = State::E0;
      return Op::Continue;
    }
    return error(c, "in exponent of numeric literal");
  }

  Op literal(unsigned char c, char expected, State next, const char* context) {
    if (c != static_cast<unsigned char>(expected)) return error(c, context);
    state_ = next;
    return Op::Continue;
  }

  // The depth is checked after the push, so exactly kMaxDepth open containers pass and one more
  // fails, the same limit as in quickValidate.
  Op push(unsigned char c, Container container) {
    stack_.push_back(container);
    if (stack_.size() > kMaxDepth) return error(c, "exceeded max depth");
    return Op::Continue;
  }

  void pop() {
    stack_.pop_back();
    state_ = State::EndValue;
    // The last bracket completes the text by itself, so no further byte is needed to reach EndTop.
    if (stack_.empty()) {
      state_ = State::EndTop;
      endTop_ = true;
    }
  }

  Op error(unsigned char c, std::string_view context) {
    // The first error wins; later calls cannot overwrite its message or offset.
    if (state_ != State::Error) {
      state_ = State::Error;
      message_ = "invalid character " + quoteChar(c) + " " + std::string(context);
      errorOffset_ = bytes;
    }
    return Op::Error;
  }

  State state_ = State::BeginValue;
  // The open containers, innermost last. Empty before the top-level value, after it, and
  // throughout when that value is not a container.
  std::vector<Container> stack_;
  bool endTop_ = false;
  std::string message_;
  std::size_t errorOffset_ = 0;
};

DecodeError syntaxError(std::string message, std::size_t offset) {
  DecodeError error;
  error.kind = DecodeError::Kind::Syntax;
  error.message = std::move(message);
  error.offset = offset;
  return error;
}

// validate uses this kind in stream mode alone, where running out of text is told apart from text
// that is malformed.
DecodeError endOfInput(std::string message, std::size_t offset) {
  DecodeError error;
  error.kind = DecodeError::Kind::EndOfInput;
  error.message = std::move(message);
  error.offset = offset;
  return error;
}

// ---- Quick pass -----------------------------------------------------------------------------

// Whether the text from `p` holds `word`; moves `p` past it.
bool quickWord(const unsigned char*& p, const unsigned char* end, std::string_view word) {
  // Checked up front so the loop can read without testing for the end. On a mismatch p may stop
  // partway through the word, which does no harm because the caller then abandons the pass.
  if (static_cast<std::size_t>(end - p) < word.size()) return false;
  for (const char c : word) {
    if (*p != static_cast<unsigned char>(c)) return false;
    ++p;
  }
  return true;
}

// The bytes of `word` that are a quote, a backslash or below 0x20 (only the first is exact).
std::uint64_t stringStops(std::uint64_t word) {
  return text::lanes::equalTo(word, '"') | text::lanes::equalTo(word, '\\') |
         text::lanes::below(word, 0x20);
}

// Past the closing quote of the string whose opening quote is just before `p`; null when the
// string is not well formed. Works on a copy of the position, which stays in a register.
const unsigned char* quickStringEnd(const unsigned char* p, const unsigned char* end) {
  while (p != end) {
    if constexpr (text::lanes::kAvailable) {
      // Eight bytes at a time up to the next byte that needs a look of its own.
      while (end - p >= 8) {
        const std::uint64_t stops = stringStops(text::lanes::load(p));
        if (stops != 0) {
          p += text::lanes::firstMarked(stops);
          break;
        }
        p += 8;
      }
      if (p == end) break;
    }
    const unsigned char c = *p++;
    if (c == '"') return p;
    if (c < 0x20) return nullptr;
    if (c != '\\') continue;
    if (p == end) return nullptr;
    switch (*p++) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
        break;
      case 'u':
        if (end - p < 4) return nullptr;
        for (int i = 0; i < 4; ++i) {
          if (!isHex(*p++)) return nullptr;
        }
        break;
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// The rest of a string after its opening quote; `p` ends past the closing quote.
bool quickString(const unsigned char*& p, const unsigned char* end) {
  const unsigned char* const past = quickStringEnd(p, end);
  if (past == nullptr) return false;
  p = past;
  return true;
}

void quickDigits(const unsigned char*& p, const unsigned char* end) {
  while (p != end && isDigit(*p)) ++p;
}

// A number from its first byte ('-' or a digit); `p` ends past its last byte.
bool quickNumber(const unsigned char*& p, const unsigned char* end) {
  // Reads p at once, so the caller must have checked that p is not at the end.
  if (*p == '-') ++p;
  if (p == end) return false;
  // A leading zero takes no more digits. For 01, p stops at the 1 and the caller decides whether a
  // value may be followed by that.
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    quickDigits(p, end);
  } else {
    return false;
  }
  if (p != end && *p == '.') {
    ++p;
    // At least one digit must follow the point, as quickDigits itself is content with none.
    if (p == end || !isDigit(*p)) return false;
    quickDigits(p, end);
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !isDigit(*p)) return false;
    quickDigits(p, end);
  }
  return true;
}

void quickSpace(const unsigned char*& p, const unsigned char* end) {
  while (p != end && isSpace(*p)) ++p;
}

}  // namespace

// True only for text that the scanner accepts too, with `valueEnd` where the scanner puts it; false
// for anything else.
bool quickValidate(std::string_view text, bool stream, std::size_t& valueEnd) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = begin + text.size();
  const unsigned char* p = begin;
  // The open containers, innermost last: true for an object.
  bool objects[kMaxDepth];
  // Also the number of entries of objects in use. The array is not initialised, so entries at or
  // above depth must not be read.
  std::size_t depth = 0;
  bool expectKey = false;
  for (;;) {
    quickSpace(p, end);
    if (expectKey) {
      if (p == end || *p != '"') return false;
      ++p;
      if (!quickString(p, end)) return false;
      quickSpace(p, end);
      if (p == end || *p != ':') return false;
      ++p;
      // The blanks skipped at the top of the loop came before the key; these come between the
      // colon and the value.
      quickSpace(p, end);
      expectKey = false;
    }
    // Catches empty or blank text as well as text that stops after a colon or comma.
    if (p == end) return false;
    switch (*p) {
      case '{':
      case '[': {
        const bool object = *p == '{';
        // Tested before the write, which keeps the index inside objects. Deeper text goes to the
        // scanner, which words the depth error.
        if (depth == kMaxDepth) return false;
        objects[depth++] = object;
        ++p;
        quickSpace(p, end);
        // An empty container is itself a finished value, so the break leads to the after-value
        // loop. One with content goes back to the outer loop through continue, and from there a
        // closing bracket is not accepted as a value.
        if (p != end && *p == (object ? '}' : ']')) {
          ++p;
          --depth;
          break;
        }
        expectKey = object;
        continue;
      }
      case '"':
        ++p;
        if (!quickString(p, end)) return false;
        break;
      case 't':
        if (!quickWord(p, end, "true")) return false;
        break;
      case 'f':
        if (!quickWord(p, end, "false")) return false;
        break;
      case 'n':
        if (!quickWord(p, end, "null")) return false;
        break;
      default:
        if (*p != '-' && !isDigit(*p)) return false;
        if (!quickNumber(p, end)) return false;
        break;
    }
    // After a value: close what it completes, then expect the next member or element.
    for (;;) {
      if (depth == 0) {
        // A stream stops right after the value and leaves the rest unread: for {"a":1} followed by
        // more text, valueEnd is 7.
        if (stream) {
          valueEnd = static_cast<std::size_t>(p - begin);
          return true;
        }
        quickSpace(p, end);
        if (p != end) return false;
        valueEnd = text.size();
        return true;
      }
      quickSpace(p, end);
      if (p == end) return false;
      const bool object = objects[depth - 1];
      if (*p == ',') {
        // The break leaves the inner loop alone; the outer one then demands a key or value, so a
        // trailing comma is refused.
        ++p;
        expectKey = object;
        break;
      }
      if (*p != (object ? '}' : ']')) return false;
      ++p;
      // Goes round again because the closed container is itself a value in its parent: [[1]]
      // closes twice before depth reaches 0.
      --depth;
    }
  }
}

std::optional<DecodeError> scanValidate(std::string_view text, bool stream, std::size_t& valueEnd) {
  Scanner scanner;
  bool sawValue = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (scanner.inPlainString()) {
      // The bytes of a string up to its next quote, backslash or control byte need no step each.
      const std::size_t start = i;
      while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i;
      }
      scanner.bytes += i - start;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    ++scanner.bytes;
    const Op op = scanner.step(c);
    if (!isSpace(c)) sawValue = true;
    if (stream) {
      // The first value ends at the byte that cannot continue it, or at its closing bracket.
      if (op == Op::End) {
        valueEnd = i;
        return std::nullopt;
      }
      if ((op == Op::EndObject || op == Op::EndArray) && scanner.stackEmpty()) {
        valueEnd = i + 1;
        return std::nullopt;
      }
    }
    if (op == Op::Error || scanner.message().size() != 0) {
      return syntaxError(scanner.message(), scanner.errorOffset());
    }
  }
  // End of input: a blank completes a number or shows what is still missing.
  if (stream) {
    if (!sawValue) return endOfInput("EOF", text.size());
    if (scanner.step(' ') == Op::End && scanner.message().empty()) {
      valueEnd = text.size();
      return std::nullopt;
    }
    return endOfInput("unexpected EOF", text.size());
  }
  if (!scanner.endedTop()) scanner.step(' ');
  if (!scanner.message().empty()) return syntaxError(scanner.message(), scanner.errorOffset());
  if (!scanner.endedTop()) return syntaxError("unexpected end of JSON input", text.size());
  valueEnd = text.size();
  return std::nullopt;
}

std::optional<DecodeError> validate(std::string_view text, bool stream, std::size_t& valueEnd) {
  if (quickValidate(text, stream, valueEnd)) return std::nullopt;
  return scanValidate(text, stream, valueEnd);
}

}  // namespace json::detail
