#pragma once

// Templates and internal declarations behind core/json/codec.h; include that header instead.

#include <algorithm>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/json/json_string.h"
#include "core/text/absent.h"

namespace json::detail {

// ---- Syntax check -------------------------------------------------------------------------------

// Checks that `text` is one JSON value (whole) or starts with one (stream). On success returns
// nullopt and sets `valueEnd` to the offset just past the value.
std::optional<DecodeError> validate(std::string_view text, bool stream, std::size_t& valueEnd);

// The two passes behind validate(), which must agree (fuzz/json_judges holds them to it): the
// quick one accepts exactly the text the state machine accepts, with `valueEnd` where the state
// machine puts it, but names no fault; the state machine gives the error of any other text.
bool quickValidate(std::string_view text, bool stream, std::size_t& valueEnd);
std::optional<DecodeError> scanValidate(std::string_view text, bool stream, std::size_t& valueEnd);

// ---- Reading validated text ---------------------------------------------------------------------

enum class Token { Object, Array, String, Number, True, False, Null, End };

// A cursor over text that has passed validate(): every method assumes well-formed JSON but never
// reads past the end.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  // Kind of the next value after white space.
  Token peek();
  // The next string, unescaped, with bytes that are not UTF-8 replaced by U+FFFD.
  void readString(std::string& out);
  // The next object key (and its colon); a view into the text or into `scratch`.
  std::string_view readKey(std::string& scratch);
  // The next number's literal text.
  std::string_view readNumber();
  // Consumes true, false or null.
  void readLiteral();
  // Skips the next value and returns its exact text.
  std::string_view skipValue();
  // Consumes '{' / '['.
  void enter() { ++pos_; }
  // Before each member or element: true when one follows (its comma consumed), false at the
  // closing bracket (consumed). `first` is cleared.
  bool next(bool& first);

 private:
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  void skipWhiteSpace();
  void skipString();

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- Numbers ------------------------------------------------------------------------------------

bool parseSigned(std::string_view literal, std::int64_t min, std::int64_t max, std::int64_t& out);
bool parseUnsigned(std::string_view literal, std::uint64_t max, std::uint64_t& out);
bool parseFloat32(std::string_view literal, float& out);
bool parseFloat64(std::string_view literal, double& out);

// JSON texts; false (with `error` set) for a value that is not finite.
bool appendFloat32(std::string& out, float value, std::string& error);
bool appendFloat64(std::string& out, double value, std::string& error);
// %v texts.
void appendFloat32V(std::string& out, float value);
void appendFloat64V(std::string& out, double value);
void appendSigned(std::string& out, std::int64_t value);
void appendUnsigned(std::string& out, std::uint64_t value);

// ---- Raw and arbitrary values -------------------------------------------------------------------

// `raw` checked and written compactly; empty text is written as null.
bool appendRawJson(std::string& out, std::string_view raw, std::string& error);
bool appendAny(std::string& out, const nlohmann::json& value, std::string& error);
void appendAnyV(std::string& out, const nlohmann::json& value);

// ---- Records ------------------------------------------------------------------------------------

// The keys of one record's member table, with doubly claimed and never-written ones switched off.
// How a member key matches a table key when no key matches exactly: ASCII letters compared
// without case.
bool equalFoldAscii(std::string_view a, std::string_view b);

struct KeyTable {
  std::vector<std::string_view> keys;
  std::vector<bool> active;
  std::vector<std::string> quoted;  // "key": ready to write
  // Open-addressed index of the active keys for the exact match (-1: free slot); its size is a
  // power of two.
  std::vector<int> slots;
  // Index of the member the key fills (exact match first, then ASCII case-insensitive), or -1.
  int find(std::string_view key) const;
};
KeyTable makeKeyTable(const std::vector<std::pair<std::string_view, MemberFlags>>& members);

// Record name from __PRETTY_FUNCTION__ of typeSignature<T>(): "dto.Event" or, short, "Event".
std::string recordTypeName(std::string_view signature, bool qualified);

void appendAddress(std::string& out, const void* address);

}  // namespace json::detail

namespace json::detail {

// The keys from the top record down to the member being read, for the error texts. The first
// levels are held in place, so that reading a record costs no allocation.
class FieldPath {
 public:
  void push(std::string_view key) {
    if (size_ < kHeld) {
      held_[size_] = key;
    } else {
      deeper_.push_back(key);
    }
    ++size_;
  }
  void pop() {
    --size_;
    if (size_ >= kHeld) deeper_.pop_back();
  }
  std::size_t size() const { return size_; }
  std::string_view operator[](std::size_t i) const {
    return i < kHeld ? held_[i] : deeper_[i - kHeld];
  }

 private:
  static constexpr std::size_t kHeld = 8;
  std::string_view held_[kHeld];
  std::size_t size_ = 0;
  std::vector<std::string_view> deeper_;
};

// The state of one decode call.
struct DecodeContext {
  explicit DecodeContext(std::string_view text) : reader(text) {}
  Reader reader;
  std::optional<DecodeError> first;
  FieldPath fieldStack;
  std::string_view recordName;  // short name of the record whose member is being read
  std::string scratch;

  // Records a value of the wrong kind (only the first error is kept) and skips it.
  void mismatch(Token token, const std::string& expected);
  // Records a number literal, already read, that does not fit `expected`.
  void outOfRange(std::string_view literal, const std::string& expected);
  // Records an error reported by a record's own decoder for the value that started at `start`.
  void adopt(const DecodeError& error, std::size_t start);
};

// Any JSON value; numbers are kept as integers where they are whole and fit 64 bits.
void readAny(DecodeContext& c, nlohmann::json& out);

// The default member hook of the record reader: hears nothing.
struct IgnoreMembers {
  void operator()(std::string_view, bool) const {}
};

template <class T>
constexpr std::string_view typeSignature() {
  return __PRETTY_FUNCTION__;
}

template <class T>
const std::string& qualifiedRecordName() {
  static const std::string name = recordTypeName(typeSignature<T>(), true);
  return name;
}

template <class T>
const std::string& shortRecordName() {
  static const std::string name = recordTypeName(typeSignature<T>(), false);
  return name;
}

template <class T>
concept HasOwnDecoder = requires(T& value, ValueText text) {
  { value.decodeJson(text) } -> std::same_as<DecodeResult>;
};

template <class T>
concept HasOwnPrinter = requires(const T& value, std::string& out) {
  value.appendV(out);
};

// Plain text given as a view or a C string (std::string has its own codec).
template <class T>
concept TextLike = std::same_as<T, std::string_view> || std::same_as < std::decay_t<T>,
const char* > || std::same_as<std::decay_t<T>, char*>;

// Codec<T>: name(), encode(out, value, error), decode(context, token, value) for a token other
// than null, decodeNull(value), empty(value), print(out, value). Types without one do not compile.
template <class T>
struct Codec;

template <class T>
bool encodeValue(std::string& out, const T& value, std::string& error) {
  if constexpr (TextLike<T>) {
    appendJsonString(out, std::string_view(value));
    return true;
  } else {
    return Codec<T>::encode(out, value, error);
  }
}

// Only the reader, which hands out values of text that passed validate(), makes a ValueText.
struct ValueTextMaker {
  static ValueText checked(std::string_view text) { return ValueText(text); }
};

template <class T>
void decodeNonNull(DecodeContext& c, Token token, T& value) {
  if constexpr (HasOwnDecoder<T>) {
    const std::size_t start = c.reader.pos();
    const ValueText valueText = ValueTextMaker::checked(c.reader.skipValue());
    const DecodeResult result = value.decodeJson(valueText);
    if (result.error) c.adopt(*result.error, start);
  } else {
    Codec<T>::decode(c, token, value);
  }
}

template <class T>
void decodeValue(DecodeContext& c, T& value) {
  const Token token = c.reader.peek();
  if constexpr (HasOwnDecoder<T>) {
    decodeNonNull(c, token, value);
  } else if (token == Token::Null) {
    c.reader.readLiteral();
    Codec<T>::decodeNull(value);
  } else {
    Codec<T>::decode(c, token, value);
  }
}

template <class T>
void printValue(std::string& out, const T& value) {
  if constexpr (HasOwnPrinter<T>) {
    value.appendV(out);
  } else if constexpr (TextLike<T>) {
    out += std::string_view(value);
  } else {
    Codec<T>::print(out, value);
  }
}

template <class T>
bool isEmptyValue(const T& value) {
  if constexpr (TextLike<T>) {
    return std::string_view(value).empty();
  } else {
    return Codec<T>::empty(value);
  }
}

template <>
struct Codec<std::string> {
  static std::string name() { return "string"; }
  static bool encode(std::string& out, const std::string& value, std::string&) {
    appendJsonString(out, value);
    return true;
  }
  static void decode(DecodeContext& c, Token token, std::string& value) {
    if (token == Token::String) {
      c.reader.readString(value);
    } else {
      c.mismatch(token, name());
    }
  }
  static void decodeNull(std::string&) {}
  static bool empty(const std::string& value) { return value.empty(); }
  static void print(std::string& out, const std::string& value) { out += value; }
};

template <>
struct Codec<bool> {
  static std::string name() { return "bool"; }
  static bool encode(std::string& out, bool value, std::string&) {
    out += value ? "true" : "false";
    return true;
  }
  static void decode(DecodeContext& c, Token token, bool& value) {
    if (token == Token::True || token == Token::False) {
      c.reader.readLiteral();
      value = token == Token::True;
    } else {
      c.mismatch(token, name());
    }
  }
  static void decodeNull(bool&) {}
  static bool empty(bool value) { return !value; }
  static void print(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <class T>
requires(std::signed_integral<T> && !std::same_as<T, bool>) struct Codec<T> {
  static std::string name() { return "int" + std::to_string(sizeof(T) * 8); }
  static bool encode(std::string& out, T value, std::string&) {
    appendSigned(out, value);
    return true;
  }
  static void decode(DecodeContext& c, Token token, T& value) {
    if (token != Token::Number) {
      c.mismatch(token, name());
      return;
    }
    const std::string_view literal = c.reader.readNumber();
    std::int64_t parsed = 0;
    if (parseSigned(literal, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                    parsed)) {
      value = static_cast<T>(parsed);
    } else {
      c.outOfRange(literal, name());
    }
  }
  static void decodeNull(T&) {}
  static bool empty(T value) { return value == 0; }
  static void print(std::string& out, T value) { appendSigned(out, value); }
};

template <class T>
requires(std::unsigned_integral<T> && !std::same_as<T, bool>) struct Codec<T> {
  static std::string name() { return "uint" + std::to_string(sizeof(T) * 8); }
  static bool encode(std::string& out, T value, std::string&) {
    appendUnsigned(out, value);
    return true;
  }
  static void decode(DecodeContext& c, Token token, T& value) {
    if (token != Token::Number) {
      c.mismatch(token, name());
      return;
    }
    const std::string_view literal = c.reader.readNumber();
    std::uint64_t parsed = 0;
    if (parseUnsigned(literal, std::numeric_limits<T>::max(), parsed)) {
      value = static_cast<T>(parsed);
    } else {
      c.outOfRange(literal, name());
    }
  }
  static void decodeNull(T&) {}
  static bool empty(T value) { return value == 0; }
  static void print(std::string& out, T value) { appendUnsigned(out, value); }
};

template <>
struct Codec<float> {
  static std::string name() { return "float32"; }
  static bool encode(std::string& out, float value, std::string& error) {
    return appendFloat32(out, value, error);
  }
  static void decode(DecodeContext& c, Token token, float& value) {
    if (token != Token::Number) {
      c.mismatch(token, name());
      return;
    }
    const std::string_view literal = c.reader.readNumber();
    if (!parseFloat32(literal, value)) c.outOfRange(literal, name());
  }
  static void decodeNull(float&) {}
  static bool empty(float value) { return value == 0; }
  static void print(std::string& out, float value) { appendFloat32V(out, value); }
};

template <>
struct Codec<double> {
  static std::string name() { return "float64"; }
  static bool encode(std::string& out, double value, std::string& error) {
    return appendFloat64(out, value, error);
  }
  static void decode(DecodeContext& c, Token token, double& value) {
    if (token != Token::Number) {
      c.mismatch(token, name());
      return;
    }
    const std::string_view literal = c.reader.readNumber();
    if (!parseFloat64(literal, value)) c.outOfRange(literal, name());
  }
  static void decodeNull(double&) {}
  static bool empty(double value) { return value == 0; }
  static void print(std::string& out, double value) { appendFloat64V(out, value); }
};

template <>
struct Codec<RawJson> {
  static std::string name() { return "json.RawMessage"; }
  static bool encode(std::string& out, const RawJson& value, std::string& error) {
    return appendRawJson(out, value.text, error);
  }
  static void decode(DecodeContext& c, Token, RawJson& value) {
    value.text.assign(c.reader.skipValue());
  }
  static void decodeNull(RawJson& value) { value.text = "null"; }
  static bool empty(const RawJson& value) { return value.text.empty(); }
  static void print(std::string& out, const RawJson& value);
};

template <>
struct Codec<nlohmann::json> {
  static std::string name() { return "interface {}"; }
  static bool encode(std::string& out, const nlohmann::json& value, std::string& error) {
    return appendAny(out, value, error);
  }
  static void decode(DecodeContext& c, Token, nlohmann::json& value) { readAny(c, value); }
  static void decodeNull(nlohmann::json& value) { value = nullptr; }
  static bool empty(const nlohmann::json& value) { return value.is_null(); }
  static void print(std::string& out, const nlohmann::json& value) { appendAnyV(out, value); }
};

// Shared by std::optional<T> and std::shared_ptr<T>: absent is null.
template <class Holder, class T>
struct NullableCodec {
  static std::string name() { return "*" + Codec<T>::name(); }
  static bool encode(std::string& out, const Holder& value, std::string& error) {
    if (!value) {
      out += "null";
      return true;
    }
    return encodeValue(out, *value, error);
  }
  static void decode(DecodeContext& c, Token token, Holder& value) {
    if (!value) {
      if constexpr (std::is_same_v<Holder, std::shared_ptr<T>>) {
        value = std::make_shared<T>();
      } else {
        value.emplace();
      }
    }
    decodeNonNull(c, token, *value);
  }
  static void decodeNull(Holder& value) { value.reset(); }
  static bool empty(const Holder& value) { return !value; }
  static void print(std::string& out, const Holder& value) {
    if (!value) {
      out += text::kAbsent;
    } else {
      printValue(out, *value);
    }
  }
};

template <class T>
struct Codec<std::optional<T>> : NullableCodec<std::optional<T>, T> {};

template <class T>
struct Codec<std::shared_ptr<T>> : NullableCodec<std::shared_ptr<T>, T> {};

template <class T>
struct Codec<std::vector<T>> {
  static std::string name() { return "[]" + Codec<T>::name(); }
  static bool encode(std::string& out, const std::vector<T>& value, std::string& error) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      if (!encodeValue(out, static_cast<const T&>(value[i]), error)) return false;
    }
    out += ']';
    return true;
  }
  static void decode(DecodeContext& c, Token token, std::vector<T>& value) {
    if (token != Token::Array) {
      c.mismatch(token, name());
      return;
    }
    value.clear();
    c.reader.enter();
    bool first = true;
    while (c.reader.next(first)) {
      T element{};
      decodeValue(c, element);
      value.push_back(std::move(element));
    }
  }
  static void decodeNull(std::vector<T>& value) { value.clear(); }
  static bool empty(const std::vector<T>& value) { return value.empty(); }
  static void print(std::string& out, const std::vector<T>& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ' ';
      printValue(out, static_cast<const T&>(value[i]));
    }
    out += ']';
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string name() { return "map[string]" + Codec<T>::name(); }
  static bool encode(std::string& out, const std::map<std::string, T>& value, std::string& error) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ',';
      first = false;
      appendJsonString(out, key);
      out += ':';
      if (!encodeValue(out, element, error)) return false;
    }
    out += '}';
    return true;
  }
  static void decode(DecodeContext& c, Token token, std::map<std::string, T>& value) {
    if (token != Token::Object) {
      c.mismatch(token, name());
      return;
    }
    c.reader.enter();
    bool first = true;
    while (c.reader.next(first)) {
      std::string key(c.reader.readKey(c.scratch));
      T element{};
      decodeValue(c, element);
      value.insert_or_assign(std::move(key), std::move(element));
    }
  }
  static void decodeNull(std::map<std::string, T>& value) { value.clear(); }
  static bool empty(const std::map<std::string, T>& value) { return value.empty(); }
  static void print(std::string& out, const std::map<std::string, T>& value) {
    out += "map[";
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      printValue(out, element);
    }
    out += ']';
  }
};

template <Record T>
inline constexpr auto kMembers = T::jsonMembers();

// Calls f(member, index) for every entry of T's table, in order.
template <Record T, class F>
void forEachMember(F&& f) {
  std::apply(
      [&](const auto&... members) {
        std::size_t index = 0;
        (f(members, index++), ...);
      },
      kMembers<T>);
}

// Calls f(member) for the entry at `index`.
template <Record T, class F>
void withMember(std::size_t index, F&& f) {
  std::apply(
      [&](const auto&... members) {
        std::size_t i = 0;
        (void)((i++ == index && (f(members), true)) || ...);
      },
      kMembers<T>);
}

template <Record T>
const KeyTable& keyTable() {
  static const KeyTable table = [] {
    std::vector<std::pair<std::string_view, MemberFlags>> list;
    forEachMember<T>([&](const auto& m, std::size_t) { list.emplace_back(m.key, m.flags); });
    return makeKeyTable(list);
  }();
  return table;
}

template <class T>
struct IsNullableHolder : std::false_type {};
template <class T>
struct IsNullableHolder<std::optional<T>> : std::true_type {};
template <class T>
struct IsNullableHolder<std::shared_ptr<T>> : std::true_type {};

template <class M>
void printMember(std::string& out, const M& value, MemberFlags flags) {
  if constexpr (IsNullableHolder<M>::value) {
    if (value && hasFlag(flags, MemberFlags::PrintAsAddress)) {
      appendAddress(out, &*value);
      return;
    }
  }
  printValue(out, value);
}

template <Record T>
struct Codec<T> {
  static std::string name() { return qualifiedRecordName<T>(); }

  static bool encode(std::string& out, const T& value, std::string& error) {
    const KeyTable& table = keyTable<T>();
    out += '{';
    bool first = true;
    bool ok = true;
    forEachMember<T>([&](const auto& m, std::size_t index) {
      if (!ok || !table.active[index]) return;
      const auto& field = value.*(m.field);
      if (hasFlag(m.flags, MemberFlags::OmitEmpty) && isEmptyValue(field)) return;
      if (!first) out += ',';
      first = false;
      out += table.quoted[index];
      ok = encodeValue(out, field, error);
    });
    out += '}';
    return ok;
  }

  // `seen(key, valueIsString)` hears of every member of the object before it is read.
  template <class MemberSeen = IgnoreMembers>
  static void decode(DecodeContext& c, Token token, T& value, const MemberSeen& seen = {}) {
    if (token != Token::Object) {
      c.mismatch(token, name());
      return;
    }
    const KeyTable& table = keyTable<T>();
    const std::string_view outer = c.recordName;
    c.reader.enter();
    bool first = true;
    while (c.reader.next(first)) {
      const std::string_view key = c.reader.readKey(c.scratch);
      if constexpr (!std::is_same_v<MemberSeen, IgnoreMembers>) {
        seen(key, c.reader.peek() == Token::String);
      }
      const int index = table.find(key);
      if (index < 0) {
        c.reader.skipValue();
        continue;
      }
      c.recordName = shortRecordName<T>();
      c.fieldStack.push(table.keys[static_cast<std::size_t>(index)]);
      withMember<T>(static_cast<std::size_t>(index),
                    [&](const auto& m) { decodeValue(c, value.*(m.field)); });
      c.fieldStack.pop();
    }
    c.recordName = outer;
  }

  static void decodeNull(T&) {}
  static bool empty(const T&) { return false; }

  static void print(std::string& out, const T& value) {
    out += '{';
    bool first = true;
    forEachMember<T>([&](const auto& m, std::size_t) {
      if (hasFlag(m.flags, MemberFlags::NotPrinted)) return;
      if (!first) out += ' ';
      first = false;
      printMember(out, value.*(m.field), m.flags);
    });
    out += '}';
  }
};

// `checked`: the text is a ValueText, which needs no second syntax check.
template <class T, class MemberSeen = IgnoreMembers>
DecodeResult decodeText(std::string_view text, T& out, bool stream, bool byTable, bool checked,
                        const MemberSeen& seen = {}) {
  std::size_t end = text.size();
  if (!checked) {
    if (std::optional<DecodeError> error = validate(text, stream, end)) {
      return DecodeResult{std::move(error)};
    }
  }
  DecodeContext c(text.substr(0, end));
  if (byTable) {
    const Token token = c.reader.peek();
    if constexpr (Record<T>) {
      if (token != Token::Null) Codec<T>::decode(c, token, out, seen);
    } else {
      if (token != Token::Null) Codec<T>::decode(c, token, out);
    }
  } else {
    decodeValue(c, out);
  }
  return DecodeResult{std::move(c.first)};
}

}  // namespace json::detail

namespace json {

template <class T>
std::optional<std::string> encode(const T& value, std::string& out) {
  out.clear();
  // Most records fit; growing a string from nothing copies it several times.
  out.reserve(512);
  std::string error;
  if (!detail::encodeValue(out, value, error)) {
    out.clear();
    return error;
  }
  return std::nullopt;
}

template <class T>
EncodeResult encode(const T& value) {
  EncodeResult result;
  result.error = encode(value, result.text);
  return result;
}

template <class T>
DecodeResult decode(std::string_view text, T& out) {
  return detail::decodeText(text, out, false, false, false);
}

template <class T>
DecodeResult decodeStream(std::string_view text, T& out) {
  return detail::decodeText(text, out, true, false, false);
}

template <Record T>
DecodeResult decodeFields(std::string_view text, T& out) {
  return detail::decodeText(text, out, false, true, false);
}

template <Record T, class MemberSeen>
DecodeResult decodeFields(std::string_view text, T& out, const MemberSeen& seen) {
  return detail::decodeText(text, out, false, true, false, seen);
}

template <class T>
DecodeResult decode(ValueText text, T& out) {
  return detail::decodeText(text.text(), out, false, false, true);
}

template <Record T>
DecodeResult decodeFields(ValueText text, T& out) {
  return detail::decodeText(text.text(), out, false, true, true);
}

template <Record T, class MemberSeen>
DecodeResult decodeFields(ValueText text, T& out, const MemberSeen& seen) {
  return detail::decodeText(text.text(), out, false, true, true, seen);
}

template <class T>
std::string typeName() {
  return detail::Codec<T>::name();
}

template <class T>
void appendV(std::string& out, const T& value) {
  detail::printValue(out, value);
}

template <class T>
std::string printV(const T& value) {
  std::string out;
  appendV(out, value);
  return out;
}

}  // namespace json
