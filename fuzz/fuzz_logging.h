#pragma once

// Log records are built in full (debug level, JSON lines) but go nowhere: the fuzz targets
// exercise the logging of the code under test without flooding the terminal.

#include <string_view>

#include "core/log/log.h"

namespace fuzz {

inline void silenceLogging() {
  logging::configure(logging::Level::Debug, logging::Form::Json, "");
  logging::setSinkForTesting([](std::string_view) {});
}

}  // namespace fuzz
