#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json/codec.h"

namespace orvan::detail {

// Bit i is set when the JSON object `text` holds keys[i], with exactly that case, and its value is
// a JSON string (of a key given twice, the later value counts); none is set when `text` is not an
// object. At most 32 keys.
std::uint32_t stringValuedKeys(std::string_view text, const std::string_view* keys,
                               std::size_t count);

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
  std::array<std::string_view, 32> keys;
  std::size_t count = 0;
  for (const auto& [key, field] : coordinates) {
    if (count < keys.size()) keys[count++] = key;
  }
  const std::uint32_t strings = stringValuedKeys(text, keys.data(), count);
  std::size_t index = 0;
  for (const auto& [key, field] : coordinates) {
    if (index < count && (strings >> index & 1u) != 0) (decoded.*field).reset();
    ++index;
  }
  out = std::move(decoded);
  return {};
}

}  // namespace orvan::detail
