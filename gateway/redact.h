#pragma once

#include <string>
#include <string_view>

// What the gateway may show of a device-network reply body: everything but its device keys.
namespace gateway {

inline constexpr std::string_view kMaskedValue = "xxxxx";

// `body` with the value of every member named "appkey", "app_key", "applicationKey" or "pac" (in
// any letter case, at any depth) replaced by the string "xxxxx"; everything else stays byte for
// byte. Works on text that is not valid JSON too (a cut-off body): wherever a quoted name is
// followed by a colon, it is a member name.
std::string maskKeyMembers(std::string_view body);

}  // namespace gateway
