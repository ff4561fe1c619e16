// The mask of the device keys in reply bodies that the gateway writes into its records and traces.
// For any bytes: no crash, and masking twice changes nothing. For a body that is JSON: the masked
// body is JSON too and holds exactly the same values, but "xxxxx" for every key member at any
// depth.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "gateway/redact.h"

namespace {

bool isKeyName(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lowered == "appkey" || lowered == "app_key" || lowered == "applicationkey" ||
         lowered == "pac";
}

// `value` as the mask must leave it.
nlohmann::json masked(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(masked(item));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, member] : value.items()) {
    out[name] = isKeyName(name) ? nlohmann::json(gateway::kMaskedValue) : masked(member);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::textOf(data, size);
  const std::string once = gateway::maskKeyMembers(body);
  if (gateway::maskKeyMembers(once) != once) fuzz::fail("masking twice changed the text", once);

  // nlohmann keeps the last of duplicate names, as the check below does.
  const nlohmann::json original = nlohmann::json::parse(body, nullptr, false);
  if (original.is_discarded()) return 0;
  const nlohmann::json shown = nlohmann::json::parse(once, nullptr, false);
  if (shown.is_discarded()) fuzz::fail("the masked body of JSON is not JSON", body, once);
  if (shown != masked(original))
    fuzz::fail("the mask changed more or less than the keys", body, once);
  return 0;
}
