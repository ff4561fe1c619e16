/*
 * Builds a bit mask of the listed keys whose value is a JSON string, bit i for keys[i]; the mask
 * has 32 bits, so later keys are ignored.
 */
#include "wendal/orvan/tolerant_decode.h"

namespace orvan::detail {

std::uint32_t stringValuedKeys(std::string_view text, const std::string_view* keys,
                               std::size_t count) {
  std::uint32_t strings = 0;
  // null and other non-objects have no members.
  json::forEachObjectMember(text, [&](std::string_view key, std::string_view value) {
    for (std::size_t i = 0; i < count && i < 32; ++i) {
      if (key != keys[i]) continue;
      const std::uint32_t bit = 1u << i;
      // A repeated key sets or clears its bit again, so the last value counts.
      strings = (!value.empty() && value.front() == '"') ? (strings | bit) : (strings & ~bit);
    }
  });
  return strings;
}

}  // namespace orvan::detail
