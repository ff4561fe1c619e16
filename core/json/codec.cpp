// The non-template parts of the record codec: error texts, key tables, type names, raw values.

#include "core/json/codec.h"

#include <charconv>
#include <cstdint>

namespace json {

// Returns a reference, so the no-error case needs a string that outlives the call. With an error
// set, the reference points into this result and lasts only as long as it does.
const std::string& DecodeResult::message() const {
  static const std::string kNone;
  return error ? error->message : kNone;
}

std::string printBytes(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    // Without the cast through unsigned char, a byte such as 0xFF could be negative where char is
    // signed, and would not print as 255.
    detail::appendUnsigned(out, static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

}  // namespace json

namespace json::detail {

namespace {

std::string_view receivedKind(Token token) {
  switch (token) {
    case Token::Object:
      return "object";
    case Token::Array:
      return "array";
    case Token::String:
      return "string";
    case Token::Number:
      return "number";
    case Token::True:
    case Token::False:
      return "bool";
    case Token::Null:
      return "null";
    case Token::End:
      break;
  }
  return "end of input";
}

// Splits a C++ type name at the "::" that lie outside template arguments.
std::vector<std::string_view> scopes(std::string_view name) {
  // "dto::Event" gives "dto" and "Event", while "std::vector<dto::Lock>" gives "std" and
  // "vector<dto::Lock>", as the inner "::" is at depth 1.
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  // Added unconditionally, so the result has at least one part and recordTypeName may call back()
  // on it.
  parts.push_back(name.substr(start));
  return parts;
}

}  // namespace

// Folds only A to Z; other bytes, those of UTF-8 sequences included, must be identical, whatever
// the locale.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

DecodeError typeError(const DecodeContext& c, std::string received, const std::string& expected,
                      std::size_t offset) {
  DecodeError error;
  error.kind = DecodeError::Kind::Type;
  error.received = std::move(received);
  error.expectedType = expected;
  error.offset = offset;
  error.record = c.recordName;
  // A field stack of "key" and "longitude" becomes the path "key.longitude".
  for (std::size_t i = 0; i < c.fieldStack.size(); ++i) {
    if (i != 0) error.field += '.';
    error.field += c.fieldStack[i];
  }
  error.message = "json: cannot unmarshal " + error.received + " into ";
  if (error.field.empty() && error.record.empty()) {
    error.message += "value";
  } else {
    error.message += "field " + error.record + "." + error.field;
  }
  error.message += " of type " + expected;
  return error;
}

}  // namespace

void DecodeContext::mismatch(Token token, const std::string& expected) {
  // The value is skipped even when an earlier error is already held, because reading goes on with
  // the next member and the reader must stand past this one.
  const std::size_t start = reader.pos();
  reader.skipValue();
  if (first) return;
  const bool container = token == Token::Object || token == Token::Array;
  // With start at 7, an object or array reports 8, just past its bracket, however long it is; a
  // scalar reports the position after it.
  first = typeError(*this, std::string(receivedKind(token)), expected,
                    container ? start + 1 : reader.pos());
}

// Unlike mismatch, this leaves the reader where it is: the caller has already consumed the
// literal.
void DecodeContext::outOfRange(std::string_view literal, const std::string& expected) {
  if (first) return;
  first = typeError(*this, "number " + std::string(literal), expected, reader.pos());
}

// Takes over an error from a separate decode of part of the text, whose offsets count from that
// part. A start of 10 turns offset 3 into 13; the other kinds keep their offset as it is.
void DecodeContext::adopt(const DecodeError& error, std::size_t start) {
  if (first) return;
  first = error;
  if (error.kind == DecodeError::Kind::Syntax || error.kind == DecodeError::Kind::Type) {
    first->offset += start;
  }
}

namespace {

// Cheap spread of a member key over the slots: its length and three of its bytes.
std::size_t keySlotHash(std::string_view key) {
  // An empty key has no first or last byte to index.
  if (key.empty()) return 0;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(key[i]));
  };
  return key.size() * 0x9E3779B1u ^ byte(0) * 0x85EBCA6Bu ^ byte(key.size() / 2) * 0xC2B2AE35u ^
         byte(key.size() - 1) * 0x27D4EB2Fu;
}

}  // namespace

// Looks for an exact match through the hash slots, then falls back to a scan in table order that
// ignores case. With members "id" and "ID", the key "ID" finds the second, and "Id" the first.
int KeyTable::find(std::string_view key) const {
  // Active keys are unique (a key claimed twice is switched off), so the index finds the one
  // exact match there is.
  if (!slots.empty()) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t slot = keySlotHash(key) & mask;; slot = (slot + 1) & mask) {
      const int index = slots[slot];
      // An empty slot ends the probe chain. makeKeyTable leaves more than half of the slots empty,
      // so the loop ends even for an unknown key.
      if (index < 0) break;
      if (keys[static_cast<std::size_t>(index)] == key) return index;
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The scan runs over all members, so it has to pass over the switched-off ones itself; the
    // slots simply lack them.
    if (active[i] && equalFoldAscii(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

KeyTable makeKeyTable(const std::vector<std::pair<std::string_view, MemberFlags>>& members) {
  KeyTable table;
  for (const auto& [key, flags] : members) {
    table.keys.push_back(key);
    // A NeverWritten member starts switched off and so claims nothing: another member with the
    // same key stays usable.
    table.active.push_back(!hasFlag(flags, MemberFlags::NeverWritten));
    std::string quoted;
    appendJsonString(quoted, key);
    quoted += ':';
    table.quoted.push_back(std::move(quoted));
  }
  // A key that two members claim belongs to neither.
  std::vector<bool> claimed = table.active;
  // Compares against the copy, not the flags being cleared. If three members share a key, the
  // first pair switches off two, and the third is still caught because claimed keeps its starting
  // values.
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (claimed[i] && claimed[j] && table.keys[i] == table.keys[j]) {
        table.active[i] = false;
        table.active[j] = false;
      }
    }
  }
  // The size is a power of two, so that a mask can replace the modulo, and at least twice the
  // member count plus one: 5 members need 11 and get 16.
  std::size_t size = 4;
  while (size < 2 * members.size() + 1) size *= 2;
  table.slots.assign(size, -1);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!table.active[i]) continue;
    // Active keys are unique (above), so each gets a slot of its own.
    std::size_t slot = keySlotHash(table.keys[i]) & (size - 1);
    while (table.slots[slot] >= 0) slot = (slot + 1) & (size - 1);
    table.slots[slot] = static_cast<int>(i);
  }
  return table;
}

std::string recordTypeName(std::string_view signature, bool qualified) {
  // GCC: "... [with T = dto::Event; ...]", Clang: "... [T = dto::Event]".
  std::string_view name = signature;
  // If the marker is absent, the whole signature is taken as the name.
  if (const std::size_t at = name.find("T = "); at != std::string_view::npos) {
    name.remove_prefix(at + 4);
    int depth = 0;
    std::size_t end = 0;
    for (; end < name.size(); ++end) {
      const char c = name[end];
      if (c == '<' || c == '(' || c == '[') ++depth;
      if (c == '>' || c == ')') --depth;
      // A "]" at depth 0 closes the signature's own bracket and ends the name; one that closes a
      // "[" inside the type, as in "int[4]", only lowers the depth.
      if (c == ']' && depth-- == 0) break;
      if (c == ';' && depth == 0) break;
    }
    name = name.substr(0, end);
  }
  const std::vector<std::string_view> parts = scopes(name);
  // "dto::Event" comes out as "dto.Event" when qualified and as "Event" otherwise; a name without
  // a scope stays bare either way.
  if (!qualified || parts.size() < 2) return std::string(parts.back());
  return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

void appendAddress(std::string& out, const void* address) {
  // Two hex digits per byte are the most an address can need. to_chars writes no terminator, so
  // the text ends at result.ptr.
  char buffer[2 + 2 * sizeof(std::uintptr_t)];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, reinterpret_cast<std::uintptr_t>(address), 16);
  out += "0x";
  out.append(buffer, result.ptr);
}

bool appendRawJson(std::string& out, std::string_view raw, std::string& error) {
  if (raw.empty()) {
    out += "null";
    return true;
  }
  std::size_t end = 0;
  // Validation comes before anything is appended, so a failure leaves out untouched, and the
  // copying below can rely on closed strings and complete escapes.
  if (const std::optional<DecodeError> invalid = validate(raw, false, end)) {
    error = "json: error calling MarshalJSON for type json.RawMessage: " + invalid->message;
    return false;
  }
  // Written compactly; text inside strings is kept, with bytes that are not UTF-8 as U+FFFD.
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('"');
    ++i;
    while (i < raw.size() && raw[i] != '"') {
      const auto b = static_cast<unsigned char>(raw[i]);
      if (b == '\\') {
        out.append(raw.substr(i, 2));
        i += 2;
      } else if (b < 0x80) {
        out.push_back(raw[i]);
        ++i;
      } else if (const std::size_t n = utf8SequenceLength(raw.substr(i)); n == 0) {
        // Advances by a single byte, so each undecodable byte gets a replacement character of its
        // own.
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(raw.substr(i, n));
        i += n;
      }
    }
    out.push_back('"');
    ++i;
  }
  return true;
}

void Codec<RawJson>::print(std::string& out, const RawJson& value) {
  out += printBytes(value.text);
}

}  // namespace json::detail

namespace json {

namespace {

// forEachObjectMember on text that passed the syntax check.
bool visitMembers(std::string_view text, const MemberVisitor& visit) {
  detail::Reader reader(text);
  if (reader.peek() != detail::Token::Object) return false;
  reader.enter();
  std::string scratch;
  bool first = true;
  while (reader.next(first)) {
    const std::string_view key = reader.readKey(scratch);
    visit(key, reader.skipValue());
  }
  return true;
}

}  // namespace

bool forEachObjectMember(std::string_view text, const MemberVisitor& visit) {
  std::size_t end = text.size();
  if (detail::validate(text, false, end)) return false;
  return visitMembers(text, visit);
}

bool forEachObjectMember(ValueText text, const MemberVisitor& visit) {
  return visitMembers(text.text(), visit);
}

}  // namespace json
