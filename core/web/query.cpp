/*
 * Splits a query string into pairs first and decodes each side afterwards, so an escaped "&" or
 * "=" stays inside its name or value. A malformed escape comes back as nullopt and costs only its
 * own pair.
 */
#include "core/web/query.h"

namespace web {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescapeQueryText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: for "%4" the size is 2 and 0 + 2 >= 2, so the escape counts as cut
      // off.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryValues parseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits, so "k=v=w" keeps "v=w" as its value.
    const auto equals = pair.find('=');
    auto name = unescapeQueryText(pair.substr(0, equals));
    auto value = unescapeQueryText(equals == std::string_view::npos ? std::string_view()
                                                                    : pair.substr(equals + 1));
    if (!name || !value || name->empty()) continue;
    values[std::move(*name)].push_back(std::move(*value));
  }
  return values;
}

}  // namespace web
