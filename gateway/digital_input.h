#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace gateway {

// One configured digital input of the devices.
struct DigitalInput {
  std::int64_t ID = 0;  // the input's number, 1 to 8
  std::string Label;
  std::optional<bool> Invert;  // absent, true or false; only the combined frame inverts

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("ID", &DigitalInput::ID),
                      json::member("Label", &DigitalInput::Label),
                      json::member("Invert", &DigitalInput::Invert)};
  }
};

}  // namespace gateway
