/*
 * Builds the record by appending to one string, so its members come out in a fixed order. Text
 * goes through appendJsonString for quoting and escaping, while the line number is written bare,
 * as a JSON number.
 */
#include "core/web/framework_log.h"

#include <chrono>

#include "core/json/json_string.h"
#include "core/text/local_time.h"

namespace web {

std::string frameworkLogLine(std::string_view level, std::string_view message,
                             std::source_location where) {
  std::string_view file = where.file_name();
  // "core/web/recover.cpp" becomes "recover.cpp"; a name without a slash stays whole.
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line = "{\"time\":";
  ::json::appendJsonString(
      line, text::formatLocalTime(std::chrono::system_clock::now(), text::TimeLayout::Rfc3339Nano));
  line += ",\"level\":";
  ::json::appendJsonString(line, level);
  line += ",\"prefix\":";
  ::json::appendJsonString(line, kLogPrefix);
  line += ",\"file\":";
  ::json::appendJsonString(line, file);
  line += ",\"line\":" + std::to_string(where.line());
  line += ",\"message\":";
  ::json::appendJsonString(line, message);
  line += "}\n";
  return line;
}

}  // namespace web
