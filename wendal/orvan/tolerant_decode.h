#pragma once

#include <algorithm>
#include <cstddef>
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
  const std::pair<std::string_view, std::optional<float> T::*>* const listed = coordinates.begin();
  const std::size_t count = std::min<std::size_t>(coordinates.size(), 32);
  // Which coordinates are given as strings is seen in the same pass that reads the record.
  std::uint32_t strings = 0;
  // Read straight into `out`, emptied first: a second record moved over it would cost a move of
  // every member.
  out = T{};
  (void)json::decodeFields(text, out, [&](std::string_view key, bool valueIsString) {
    // Only a string sets a coordinate's bit, and only another value after it clears the bit.
    if (!valueIsString && strings == 0) return;
    for (std::size_t i = 0; i < count; ++i) {
      if (key != listed[i].first) continue;
      const std::uint32_t bit = 1u << i;
      strings = valueIsString ? (strings | bit) : (strings & ~bit);
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    if ((strings >> i & 1u) != 0) (out.*(listed[i].second)).reset();
  }
  return {};
}

}  // namespace orvan::detail
