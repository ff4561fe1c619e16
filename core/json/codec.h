#pragma once

// The JSON record codec of both programs.
//
// A record lists its members once, in one table, and gets JSON writing, JSON reading and "%v"
// printing from it:
//
//   struct Key {
//     std::string KeyID;
//     std::optional<bool> Validated;
//     std::optional<std::string> CommsInterface;
//     static constexpr auto jsonMembers() {
//       return std::tuple{json::member("keyId", &Key::KeyID),
//                         json::member("validated", &Key::Validated),
//                         json::member("commsInterface", &Key::CommsInterface, json::omitEmpty)};
//     }
//   };
//
//   json::EncodeResult written = json::encode(key);  // {"keyId":"k1","validated":null}
//   if (written.error) ...;                           // non-finite float, RawJson not JSON
//   Key back;
//   json::DecodeResult read = json::decode(text, back);  // read.ok(), read.message()
//   std::string line = json::printV(key);                // {k1 <nil> <nil>}
//   fmt::format("Log event [{}]", json::v(key));         // the same through fmt
//
// A member named like its type needs the qualified type: `dto::Key Key;`.
//
// Member kinds follow from the C++ type: std::string, bool, the fixed-width integers, float (a
// 32-bit float), double, std::optional<T> (nullable), std::shared_ptr<T> (an optional reference),
// std::vector<T>, std::map<std::string, T>, another record, json::RawJson (the exact text of one
// value, kept undecoded) and nlohmann::json (any JSON value). Top-level lists and maps of these
// work as well.
//
// Writing: compact, members in table order, no final line break. A 32-bit float is the shortest
// decimal that reads back to the same float (exponent form only below 1e-6 or from 1e21 in
// magnitude, as 1e-7 and 1e+21); a double likewise with 64-bit precision. Absent optionals are
// null, an empty RawJson is null. omitEmpty leaves out 0, "", false, an empty list or map, a null
// pointer, an empty RawJson and, for std::optional, only the absent value (a present 0 is written);
// a nested record is never left out. Text that is not valid UTF-8 is written with U+FFFD. Failures
// (a non-finite float, a RawJson that is not JSON) come back as an error text, never as an
// exception.
//
// Reading: a key fills the member whose key equals it, failing that the first member whose key
// equals it without regard to ASCII case; unknown keys are ignored; of a key given twice the later
// value counts; a key that two members of one record claim is neither read nor written. null
// leaves a plain member unchanged (zero in a fresh record) and makes a nullable one null, a list
// empty. Integers take JSON numbers without fraction or exponent that fit their width, floats
// numbers within their range. A value of the wrong kind leaves its member at its zero value (a
// nullable one then holds the zero value, not null), the other members are still read, and the
// result reports the first such error. Text that is not JSON fills nothing. Strings with bytes that
// are not UTF-8 are read with U+FFFD. Nesting deeper than kMaxDepth is refused as a syntax error.
//
// "%v" printing: a record prints as its member values in braces separated by blanks (never-written
// members included, nested records in braces of their own), an absent optional or null pointer as
// text::kAbsent, text bare, floats in the shortest %g form (1e+21, 1e-07), lists as [a b c], maps
// as map[k:v], RawJson as its byte values [123 125].
//
// A record that needs its own reading rules declares
//   json::DecodeResult decodeJson(json::ValueText valueText);
// which then runs wherever the record is read (at top level, nested, in lists) with the exact text
// of the value, null included; inside it, json::decodeFields reads the record by its table. The
// text has passed the syntax check with the whole input, so reading it again skips that check; a
// decodeJson that takes a std::string_view instead works the same, checking the text again.
// A type that needs its own "%v" text declares `void appendV(std::string& out) const`.
// A member of a type without a codec does not compile. Everything here is safe to call from any
// number of threads at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace json {

namespace detail {
struct ValueTextMaker;
}  // namespace detail

// Deepest nesting of objects and arrays the reader accepts.
inline constexpr std::size_t kMaxDepth = 512;

// Member flags; combine with |.
enum class MemberFlags : unsigned {
  None = 0,
  OmitEmpty = 1u << 0,       // left out of the JSON when empty (see above)
  NeverWritten = 1u << 1,    // neither written nor read; still printed by %v; the key is unused
  NotPrinted = 1u << 2,      // left out of %v printing (secrets such as device keys)
  PrintAsAddress = 1u << 3,  // %v prints a present optional or pointer as its address (0x...)
};
constexpr MemberFlags operator|(MemberFlags a, MemberFlags b) {
  return static_cast<MemberFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool hasFlag(MemberFlags flags, MemberFlags flag) {
  return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
}
inline constexpr MemberFlags omitEmpty = MemberFlags::OmitEmpty;
inline constexpr MemberFlags neverWritten = MemberFlags::NeverWritten;
inline constexpr MemberFlags notPrinted = MemberFlags::NotPrinted;
inline constexpr MemberFlags printAsAddress = MemberFlags::PrintAsAddress;

// One entry of a record's member table.
template <class Record, class T>
struct Member {
  std::string_view key;
  T Record::*field;
  MemberFlags flags;
};

template <class Record, class T>
constexpr Member<Record, T> member(std::string_view key, T Record::*field,
                                   MemberFlags flags = MemberFlags::None) {
  return Member<Record, T>{key, field, flags};
}

// A type with a member table.
template <class T>
concept Record = requires {
  T::jsonMembers();
};

// The exact text of one JSON value, kept undecoded; empty when the key was missing (written as
// null then). A JSON null is kept as the text "null".
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// The exact text of one JSON value that has passed the syntax check, as the reader hands it to a
// record's own decodeJson. Reading it (decode, decodeFields, forEachObjectMember) does not check
// it a second time. Only the reader makes one; it points into the text being read.
class ValueText {
 public:
  std::string_view text() const { return text_; }
  operator std::string_view() const { return text_; }

 private:
  friend struct detail::ValueTextMaker;
  explicit ValueText(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// ---- Writing ----------------------------------------------------------------------------------

struct EncodeResult {
  std::string text;                  // the JSON; empty on failure
  std::optional<std::string> error;  // e.g. "json: unsupported value: NaN"
  bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
};

// Compact JSON of `value`.
template <class T>
EncodeResult encode(const T& value);

// The same into `out` (replaced); returns the error text, nullopt on success.
template <class T>
std::optional<std::string> encode(const T& value, std::string& out);

// `json` re-indented: one member or element per line, `unit` once per level, "key": value with one
// blank after the colon, empty {} and [] on one line, `prefix` at the start of every line but the
// first. Leading white space is dropped, trailing white space kept. Text that is not one valid JSON
// value comes back unchanged.
std::string indent(std::string_view json, std::string_view unit, std::string_view prefix = "");

// ---- Reading ----------------------------------------------------------------------------------

struct DecodeError {
  enum class Kind {
    Syntax,      // not JSON; `offset` is the number of bytes read up to and including the fault
    Type,        // a value of the wrong kind or out of range for its member
    EndOfInput,  // decodeStream only: no value at all ("EOF") or a cut-off one ("unexpected EOF")
    Other,       // reported by a record's own decodeJson
  };
  Kind kind = Kind::Syntax;
  std::string message;     // one line, e.g. "json: cannot unmarshal string into field Event.rfId of
                           // type int64" or "invalid character 'x' looking for beginning of value"
  std::size_t offset = 0;  // Type: the byte offset just past the value (past '{' or '[' for
                           // objects and arrays)

  // Type errors only:
  std::string expectedType;  // "int64", "int32", "float32", "string", "bool", "dto.Event", "[]T"
  std::string received;      // "string", "number", "bool", "array", "object", or for a number that
                             // does not fit "number " and its text ("number 1.5")
  std::string field;         // key path from the top record, "key.longitude"; empty at top level
  std::string record;        // name of the innermost record holding the field ("Key")
};

struct DecodeResult {
  std::optional<DecodeError> error;  // the first error; nullopt on success
  bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
  // The error's one-line text, empty on success.
  const std::string& message() const;
  bool isSyntaxError() const { return error && error->kind == DecodeError::Kind::Syntax; }
  bool isTypeError() const { return error && error->kind == DecodeError::Kind::Type; }
};

// Reads `text`, which must be exactly one JSON value between optional white space, into `out`.
template <class T>
DecodeResult decode(std::string_view text, T& out);

// Reads the first JSON value of `text` into `out` and ignores whatever follows it (a request body
// read as a stream). No value at all fails with "EOF", a cut-off one with "unexpected EOF".
template <class T>
DecodeResult decodeStream(std::string_view text, T& out);

// Reads `text` into the record `out` by its member table, bypassing the record's own decodeJson.
template <Record T>
DecodeResult decodeFields(std::string_view text, T& out);

// The same, calling `seen(key, valueIsString)` for each member of the object, in order, before it
// is read: the key unescaped, valueIsString true when its value is a JSON string. No call when
// `text` is not an object.
template <Record T, class MemberSeen>
DecodeResult decodeFields(std::string_view text, T& out, const MemberSeen& seen);

// Calls `visit(key, value)` for each member of the JSON object `text`, in order, with the key
// unescaped and the value's exact text; false, with no call, when `text` is not one valid JSON
// object. Cheaper than decoding into a map when only a few members matter.
using MemberVisitor = std::function<void(std::string_view key, std::string_view value)>;
bool forEachObjectMember(std::string_view text, const MemberVisitor& visit);

// decode, decodeFields and forEachObjectMember of a value handed to a record's own decodeJson:
// the same reading without the second syntax check.
template <class T>
DecodeResult decode(ValueText text, T& out);
template <Record T>
DecodeResult decodeFields(ValueText text, T& out);
template <Record T, class MemberSeen>
DecodeResult decodeFields(ValueText text, T& out, const MemberSeen& seen);
bool forEachObjectMember(ValueText text, const MemberVisitor& visit);

// Name of the C++ type in the style the error texts use: "int64", "float32", "[]*dto.Lock",
// "dto.Event" (the record's innermost namespace and name).
template <class T>
std::string typeName();

// ---- "%v" printing ----------------------------------------------------------------------------

template <class T>
std::string printV(const T& value);

template <class T>
void appendV(std::string& out, const T& value);

// Bytes printed as their decimal values: "[49 50]".
std::string printBytes(std::string_view bytes);

// Wrapper for fmt: fmt::format("[{}]", json::v(record)) prints like printV.
template <class T>
struct VPrinted {
  const T& value;
};
template <class T>
VPrinted<T> v(const T& value) {
  return VPrinted<T>{value};
}

}  // namespace json

template <class T>
struct fmt::formatter<json::VPrinted<T>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const json::VPrinted<T>& printed, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(json::printV(printed.value), ctx);
  }
};

#include "core/json/codec_impl.h"  // IWYU pragma: export
