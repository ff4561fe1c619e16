/*
 * Builds the head of a response by appending to the caller's string, and keeps no state between
 * calls. The handler's fields pass one filter, which drops empty names, framing fields and text
 * with a line break or NUL. Connection and Content-Length are then written from the keep-alive
 * flag and the body's size, so a handler's own values for them do not reach the wire.
 */
#include "core/server/response_head.h"

#include <charconv>
#include <cstdint>
#include <ostream>  // Beast's status.hpp of this Boost uses std::ostream without including it
#include <stdexcept>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "core/text/ascii.h"
#include "core/text/byte_lanes.h"

namespace server::detail {

namespace {

bool isLineBreakOrNul(char c) {
  return c == '\r' || c == '\n' || c == '\0';
}

}  // namespace

bool hasLineBreakOrNul(std::string_view text) {
  // Eight bytes at a time (the last eight overlapping those before where needed): only a word
  // with a byte below 0x0E can hold one of them.
  const auto suspect = [&](std::size_t at) {
    return text::lanes::below(text::lanes::load(text.data() + at), 0x0E) != 0;
  };
  const auto scan = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (isLineBreakOrNul(text[i])) return true;
    }
    return false;
  };
  const std::size_t size = text.size();
  // A shorter text has no full word to load.
  if (size < 8) return scan(0, size);
  // Stops before the last word, which the return checks: 20 bytes are tested at 0, 8 and then 12.
  for (std::size_t i = 0; i + 8 < size; i += 8) {
    // A tab is below 0x0E too, so a suspect word still needs the exact scan.
    if (suspect(i) && scan(i, i + 8)) return true;
  }
  return suspect(size - 8) && scan(size - 8, size);
}

bool isFramingField(std::string_view name) {
  return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
         equalsIgnoreCase(name, "Connection");
}

namespace {

// A line break in a field would let one field become several; such fields are dropped.
bool isWritten(const Headers::Field& field) {
  return !field.first.empty() && !isFramingField(field.first) && !hasLineBreakOrNul(field.first) &&
         !hasLineBreakOrNul(field.second);
}

void appendField(std::string& out, const Headers::Field& field) {
  const std::string_view value = text::trimBlanks(field.second);
  out.append(field.first);
  out.append(": ", 2);
  out.append(value);
  out.append("\r\n", 2);
}

// Writes only what departs from the version's default: HTTP/1.1 stays open, HTTP/1.0 closes.
void appendConnection(std::string& out, unsigned version, bool keepAlive) {
  if (version < 11) {
    if (keepAlive) out.append("Connection: keep-alive\r\n");
  } else if (!keepAlive) {
    out.append("Connection: close\r\n");
  }
}

void appendContentLength(std::string& out, std::size_t length) {
  // Room for the 20 digits of the largest 64-bit length.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  out.append("Content-Length: ");
  out.append(digits, end);
  out.append("\r\n", 2);
}

}  // namespace

bool statusForbidsBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void appendResponseHead(std::string& out, const Response& response, unsigned version,
                        bool keepAlive, bool head) {
  const auto status = static_cast<unsigned>(response.status);
  // The digits are overwritten in place: status 404 gives 4, 0 and 4. Each place takes one digit,
  // so the status must lie within 0 to 999.
  char line[] = "HTTP/1.1 200 ";
  line[5] = static_cast<char>('0' + version / 10);
  line[7] = static_cast<char>('0' + version % 10);
  line[9] = static_cast<char>('0' + status / 100);
  line[10] = static_cast<char>('0' + status / 10 % 10);
  line[11] = static_cast<char>('0' + status % 10);
  out.append(line, sizeof line - 1);
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n", 2);

  const auto begin = response.headers.begin();
  const auto end = response.headers.end();
  for (auto field = begin; field != end; ++field) {
    if (!isWritten(*field)) continue;
    // Checked before the grouping test: a repeated name was already appended along with its first
    // field, and its size is checked only here. After a throw `out` holds a partial head.
    if (field->first.size() > kMaxFieldText) throw std::length_error("field name too large");
    if (field->second.size() > kMaxFieldText) throw std::length_error("field value too large");
    // Fields of one name go out together, where the first of them stood.
    bool seen = false;
    // Dropped fields do not count as seen. A: 1, B: 2, a: 3 goes out as A, a, B.
    for (auto earlier = begin; earlier != field && !seen; ++earlier) {
      seen = equalsIgnoreCase(earlier->first, field->first) && isWritten(*earlier);
    }
    if (seen) continue;
    appendField(out, *field);
    for (auto later = field + 1; later != end; ++later) {
      if (equalsIgnoreCase(later->first, field->first) && isWritten(*later)) {
        appendField(out, *later);
      }
    }
  }

  const bool bodyless = statusForbidsBody(response.status);
  if (head || bodyless) {
    if (!bodyless) appendContentLength(out, response.body.size());
    appendConnection(out, version, keepAlive);
  } else {
    appendConnection(out, version, keepAlive);
    appendContentLength(out, response.body.size());
  }
  out.append("\r\n", 2);
}

}  // namespace server::detail
