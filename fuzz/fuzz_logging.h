#pragma once

// Log records are built in full (debug level, JSON lines) but go nowhere: the fuzz targets
// exercise the logging of the code under test without flooding the terminal.

#include <string_view>

#include "wendal/logging/logging.h"

namespace fuzz {

inline void silenceLogging() {
  logging::initLogging("debug", "json", "fuzz");
  logging::setSinkForTesting([](std::string_view) {});
}

}  // namespace fuzz
