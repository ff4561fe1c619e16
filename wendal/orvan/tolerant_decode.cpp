#include "wendal/orvan/tolerant_decode.h"

#include <cstddef>

namespace orvan::detail {

std::optional<std::map<std::string, json::RawJson>> objectMembers(std::string_view text) {
  std::map<std::string, json::RawJson> members;
  // null reads as an empty map; only an object has members.
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  if (!json::decode(text, members).ok()) return std::nullopt;
  return members;
}

bool holdsString(const std::map<std::string, json::RawJson>& members, std::string_view key) {
  const auto found = members.find(std::string(key));
  if (found == members.end()) return false;
  const std::string& raw = found->second.text;
  const std::size_t start = raw.find_first_not_of(" \t\r\n");
  return start != std::string::npos && raw[start] == '"';
}

}  // namespace orvan::detail
