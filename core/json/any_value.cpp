// Values of any kind (nlohmann::json members): read with the codec's own reader, so they share
// its UTF-8 repair and depth limit, and written with its number texts.

#include "core/json/codec.h"

namespace json::detail {

namespace {

// Reads one scalar into `target`, or opens an array or object there.
void readScalarOrOpen(DecodeContext& c, nlohmann::json& target, bool& opened) {
  Reader& reader = c.reader;
  opened = false;
  switch (reader.peek()) {
    case Token::Null:
    case Token::End:
      reader.readLiteral();
      target = nullptr;
      return;
    case Token::True:
    case Token::False:
      target = reader.peek() == Token::True;
      reader.readLiteral();
      return;
    case Token::String: {
      std::string text;
      reader.readString(text);
      target = std::move(text);
      return;
    }
    case Token::Number: {
      const std::string_view literal = reader.readNumber();
      std::int64_t whole = 0;
      std::uint64_t positive = 0;
      double real = 0;
      if (parseSigned(literal, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(), whole)) {
        target = whole;
      } else if (parseUnsigned(literal, std::numeric_limits<std::uint64_t>::max(), positive)) {
        target = positive;
      } else if (parseFloat64(literal, real)) {
        target = real;
      } else {
        c.outOfRange(literal, "float64");
        target = nullptr;
      }
      return;
    }
    case Token::Array:
      target = nlohmann::json::array();
      reader.enter();
      opened = true;
      return;
    case Token::Object:
      target = nlohmann::json::object();
      reader.enter();
      opened = true;
      return;
  }
}

bool isContainer(const nlohmann::json& value) {
  return value.is_array() || value.is_object();
}

}  // namespace

// Iterative, with the open containers on a heap stack, so deep input costs no call stack.
void readAny(DecodeContext& c, nlohmann::json& out) {
  struct Open {
    nlohmann::json* container;
    bool first;
  };
  std::vector<Open> open;
  nlohmann::json* target = &out;
  for (;;) {
    bool opened = false;
    readScalarOrOpen(c, *target, opened);
    if (opened) open.push_back(Open{target, true});
    // Find where the next value goes.
    for (;;) {
      if (open.empty()) return;
      Open& top = open.back();
      if (!c.reader.next(top.first)) {
        open.pop_back();
        continue;
      }
      if (top.container->is_array()) {
        top.container->push_back(nullptr);
        target = &top.container->back();
      } else {
        // Of two equal keys the later counts: its value replaces the earlier one.
        target = &(*top.container)[std::string(c.reader.readKey(c.scratch))];
      }
      break;
    }
  }
}

namespace {

// Walks `value` depth first without recursion: scalar(value) for every scalar, open(container)
// and close(container) around arrays and objects, between(container, key) before each of their
// elements (key empty for arrays).
template <class Scalar, class Open, class Between, class Close>
bool walk(const nlohmann::json& value, Scalar scalar, Open open, Between between, Close close) {
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  auto visit = [&](const nlohmann::json& v) {
    if (!isContainer(v)) return scalar(v);
    open(v);
    stack.push_back(Frame{&v, v.cbegin(), true});
    return true;
  };
  if (!visit(value)) return false;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      close(*top.container);
      stack.pop_back();
      continue;
    }
    const nlohmann::json& child = *top.next;
    between(*top.container, top.first, top.container->is_object() ? top.next.key() : std::string());
    top.first = false;
    ++top.next;
    if (!visit(child)) return false;  // may grow the stack: `top` is not used after this
  }
  return true;
}

}  // namespace

bool appendAny(std::string& out, const nlohmann::json& value, std::string& error) {
  return walk(
      value,
      [&](const nlohmann::json& v) {
        switch (v.type()) {
          case nlohmann::json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return true;
          case nlohmann::json::value_t::number_integer:
            appendSigned(out, v.get<std::int64_t>());
            return true;
          case nlohmann::json::value_t::number_unsigned:
            appendUnsigned(out, v.get<std::uint64_t>());
            return true;
          case nlohmann::json::value_t::number_float:
            return appendFloat64(out, v.get<double>(), error);
          case nlohmann::json::value_t::string:
            appendJsonString(out, v.get_ref<const std::string&>());
            return true;
          case nlohmann::json::value_t::binary:
            error = "json: unsupported type: binary";
            return false;
          default:  // null, discarded
            out += "null";
            return true;
        }
      },
      [&](const nlohmann::json& v) { out += v.is_array() ? '[' : '{'; },
      [&](const nlohmann::json& v, bool first, const std::string& key) {
        if (!first) out += ',';
        if (v.is_object()) {
          appendJsonString(out, key);
          out += ':';
        }
      },
      [&](const nlohmann::json& v) { out += v.is_array() ? ']' : '}'; });
}

// Printed as the reader of a JSON value of any kind holds it: numbers as 64-bit floats, objects
// as maps in key order, null as the absence marker.
void appendAnyV(std::string& out, const nlohmann::json& value) {
  walk(
      value,
      [&](const nlohmann::json& v) {
        switch (v.type()) {
          case nlohmann::json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
          case nlohmann::json::value_t::number_integer:
          case nlohmann::json::value_t::number_unsigned:
          case nlohmann::json::value_t::number_float:
            appendFloat64V(out, v.get<double>());
            break;
          case nlohmann::json::value_t::string:
            out += v.get_ref<const std::string&>();
            break;
          default:  // null, discarded, binary
            out += text::kAbsent;
            break;
        }
        return true;
      },
      [&](const nlohmann::json& v) { out += v.is_array() ? "[" : "map["; },
      [&](const nlohmann::json& v, bool first, const std::string& key) {
        if (!first) out += ' ';
        if (v.is_object()) {
          out += key;
          out += ':';
        }
      },
      [&](const nlohmann::json&) { out += ']'; });
}

}  // namespace json::detail
