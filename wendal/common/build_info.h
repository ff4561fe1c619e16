#pragma once

#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace common {

// The service's version and build date, as the ping answer shows them.
struct BuildInfo {
  std::string Version;
  std::string BuildDate;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("version", &BuildInfo::Version),
        json::member("buildDate", &BuildInfo::BuildDate),
    };
  }
};

}  // namespace common
