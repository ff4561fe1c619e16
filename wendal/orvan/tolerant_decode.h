#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/codec.h"

namespace orvan::detail {

// The members of a JSON object with their raw values (of a key given twice, the later one), or
// nothing when `text` is not an object.
std::optional<std::map<std::string, json::RawJson>> objectMembers(std::string_view text);

// Whether `members` holds `key`, with exactly that case, and its value is a JSON string.
bool holdsString(const std::map<std::string, json::RawJson>& members, std::string_view key);

// The tolerant reading of the platform's lock and schedule records: the record is read by its
// table with values of the wrong kind left at their zero value and the failure disregarded; then
// each listed coordinate whose exact key carries a JSON string becomes null. The result replaces
// `out` as a whole and the read never fails.
template <json::Record T>
json::DecodeResult decodeTolerantly(
    std::string_view text, T& out,
    std::initializer_list<std::pair<std::string_view, std::optional<float> T::*>> coordinates) {
  T decoded;
  (void)json::decodeFields(text, decoded);
  if (const auto members = objectMembers(text)) {
    for (const auto& [key, field] : coordinates) {
      if (holdsString(*members, key)) (decoded.*field).reset();
    }
  }
  out = std::move(decoded);
  return {};
}

}  // namespace orvan::detail
