#pragma once

#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace common {

// Body of the key service's own error answers: {"zarq": code, "message": text}.
struct ErrorMessage {
  std::string Zarq;
  std::string Message;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("zarq", &ErrorMessage::Zarq),
        json::member("message", &ErrorMessage::Message),
    };
  }
};

}  // namespace common
