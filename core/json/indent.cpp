// Re-indenting JSON text: the pretty answers of the key service and the gateway's debug dumps.

#include "core/json/codec.h"

namespace json {

namespace {

void newline(std::string& out, std::string_view prefix, std::string_view unit, std::size_t depth) {
  out += '\n';
  out += prefix;
  for (std::size_t i = 0; i < depth; ++i) out += unit;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string indent(std::string_view json, std::string_view unit, std::string_view prefix) {
  std::size_t end = 0;
  if (detail::validate(json, false, end)) return std::string(json);
  std::size_t valueEnd = json.size();
  while (valueEnd > 0 && isSpace(json[valueEnd - 1])) --valueEnd;

  std::string out;
  out.reserve(json.size() * 2);
  bool needIndent = false;  // an opened object or list whose first line is not yet begun
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < valueEnd) {
    const char c = json[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      newline(out, prefix, unit, ++depth);
    }
    switch (c) {
      case '"': {
        const std::size_t start = i++;
        while (i < valueEnd && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
        ++i;
        out.append(json.substr(start, i - start));
        continue;
      }
      case '{':
      case '[':
        out += c;
        needIndent = true;  // so that empty ones stay {} and []
        break;
      case ',':
        out += c;
        newline(out, prefix, unit, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          newline(out, prefix, unit, --depth);
        }
        out += c;
        break;
      default:
        out += c;
        break;
    }
    ++i;
  }
  out.append(json.substr(valueEnd));
  return out;
}

}  // namespace json
