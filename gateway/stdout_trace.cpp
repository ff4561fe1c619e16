/*
 * Joins each trace line in memory before a single write; a reply makes three such lines.
 */
#include "gateway/stdout_trace.h"

#include <string>

#include "core/log/line_writer.h"
#include "gateway/orvan_client.h"
#include "gateway/redact.h"

namespace gateway {

void printLine(std::initializer_list<std::string_view> parts) {
  std::string line;
  // A flag rather than line.empty(), so an empty first part keeps its blank: {"", "a"} gives " a".
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) line += ' ';
    first = false;
    line += part;
  }
  line += '\n';
  logging::writeStandardOutput(line);
}

void printReplyTrace(std::string_view caller, const http::Result& result) {
  // The joined label is a temporary that lasts until the full expression ends, so its view stays
  // valid throughout the call.
  printLine({std::string(caller) + " - response Status:", statusText(result)});
  printLine({"response Headers:", formatHeaderMap(result.headers)});
  printLine({"response Body:", maskKeyMembers(result.body)});
}

}  // namespace gateway
