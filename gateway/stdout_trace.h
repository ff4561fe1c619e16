#pragma once

#include <initializer_list>
#include <string_view>

#include "core/http/curl_exchange.h"

// The plain trace lines of the Fastnet, Sigfox and ThingPark calls on standard output.
namespace gateway {

// Writes `parts` separated by one blank and ended by a line feed to standard output, in one write.
void printLine(std::initializer_list<std::string_view> parts);

// The trace of a device-network reply on standard output: "<caller> - response Status:" with the
// status text, "response Headers:" with the header map and "response Body:" with the body, its
// device keys masked.
void printReplyTrace(std::string_view caller, const http::Result& result);

}  // namespace gateway
