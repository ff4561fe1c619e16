#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/http/curl_exchange.h"

// What the gateway may show of its device-network replies: reply bodies with their device keys
// masked, and the plain trace lines of the Fastnet, Sigfox and ThingPark calls on standard output.
namespace gateway {

inline constexpr std::string_view kMaskedValue = "xxxxx";

// `body` with the value of every member named "appkey", "app_key", "applicationKey" or "pac" (in
// any letter case, at any depth) replaced by the string "xxxxx"; everything else stays byte for
// byte. Works on text that is not valid JSON too (a cut-off body): wherever a quoted name is
// followed by a colon, it is a member name.
std::string maskKeyMembers(std::string_view body);

// Writes `parts` separated by one blank and ended by a line feed to standard output, in one write.
void printLine(std::initializer_list<std::string_view> parts);

// The trace of a device-network reply on standard output: "<caller> - response Status:" with the
// status text, "response Headers:" with the header map and "response Body:" with the body, its
// device keys masked.
void printReplyTrace(std::string_view caller, const http::Result& result);

}  // namespace gateway
