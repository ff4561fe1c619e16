#include "wendal/logging/logging.h"

namespace logging {
namespace {

// The match is exact and case-sensitive: "info", an empty word and "DEBUG" all give Info. Fatal
// and Panic cannot be chosen as the minimum.
Level levelFromOption(std::string_view level) {
  if (level == "debug") return Level::Debug;
  if (level == "warn") return Level::Warn;
  if (level == "error") return Level::Error;
  return Level::Info;
}

}  // namespace

void initLogging(std::string_view level, std::string_view format, std::string_view appName) {
  const Level minimum = levelFromOption(level);
  const Form form = format == "json" || format == "console" ? Form::Json : Form::Console;
  configure(minimum, form, minimum == Level::Debug ? std::string_view() : appName);
}

}  // namespace logging
