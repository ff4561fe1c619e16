#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json/codec.h"

namespace orvan::detail {

// The tolerant reading of the platform's lock and schedule records: the record is read by its
// table with values of the wrong kind left at their zero value and the failure disregarded; then
// each listed coordinate whose exact key carries a JSON string becomes null (of a key given twice,
// the later value counts; at most 32 coordinates). The result replaces `out` as a whole and the
// read never fails.
template <json::Record T>
json::DecodeResult decodeTolerantly(
    json::ValueText text, T& out,
    std::initializer_list<std::pair<std::string_view, std::optional<float> T::*>> coordinates) {
  std::array<std::string_view, 32> keys;
  std::size_t count = 0;
  for (const auto& [key, field] : coordinates) {
    if (count < keys.size()) keys[count++] = key;
  }
  // Which coordinates are given as strings is seen in the same pass that reads the record.
  std::uint32_t strings = 0;
  T decoded;
  (void)json::decodeFields(text, decoded, [&](std::string_view key, bool valueIsString) {
    for (std::size_t i = 0; i < count; ++i) {
      if (key != keys[i]) continue;
      const std::uint32_t bit = 1u << i;
      strings = valueIsString ? (strings | bit) : (strings & ~bit);
    }
  });
  std::size_t index = 0;
  for (const auto& [key, field] : coordinates) {
    if (index < count && (strings >> index & 1u) != 0) (decoded.*field).reset();
    ++index;
  }
  out = std::move(decoded);
  return {};
}

}  // namespace orvan::detail
