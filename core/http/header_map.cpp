/*
 * Stores headers in a vector searched from the front, while `lastEntry_` follows the latest add so
 * that continueLast extends the right value.
 */
#include "core/http/header_map.h"

#include <algorithm>

namespace http {
namespace {

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (headerNameEquals(entries_[i].first, name)) {
      entries_[i].second.emplace_back(value);
      // May point before the end: a repeated name extends an earlier entry.
      lastEntry_ = i;
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::vector<std::string>{std::string(value)});
  lastEntry_ = entries_.size() - 1;
}

const std::vector<std::string>* HeaderMap::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (headerNameEquals(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

std::string HeaderMap::first(std::string_view name) const {
  const std::vector<std::string>* values = find(name);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

void HeaderMap::continueLast(std::string_view value) {
  // Also covers a cleared map, where `lastEntry_` still holds its old index.
  if (entries_.empty() || entries_[lastEntry_].second.empty()) return;
  std::string& last = entries_[lastEntry_].second.back();
  if (!last.empty() && !value.empty()) last += ' ';
  last += value;
}

}  // namespace http
