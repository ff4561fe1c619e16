/*
 * Defines the key record and the configuration answer, each with the table that ties its members
 * to JSON names. Members without omitEmpty are written even when empty, so an absent coordinate
 * appears as null.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace dto {

// The key record of the login body, the configuration sync and the key calls.
struct Key {
  std::string ID;
  std::string Version;
  std::string BoxNo;
  std::optional<float> Longitude;
  std::optional<float> Latitude;
  // Has three states: absent is left out of the JSON, while true and false are both written.
  std::optional<bool> Active;
  std::string UserID;
  // Left out when false, so readers must take a missing allowACL as false.
  bool AllowACL = false;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("id", &Key::ID),
        json::member("version", &Key::Version),
        json::member("boxNo", &Key::BoxNo),
        json::member("longitude", &Key::Longitude),
        json::member("latitude", &Key::Latitude),
        json::member("active", &Key::Active, json::omitEmpty),
        json::member("userId", &Key::UserID),
        json::member("allowACL", &Key::AllowACL, json::omitEmpty),
    };
  }
};

// The configuration-sync answer.
struct KeyConfig {
  std::int32_t Time = 0;
  bool ManualMode = false;
  bool ACLEnabled = false;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("time", &KeyConfig::Time),
        json::member("manualMode", &KeyConfig::ManualMode),
        json::member("aclEnabled", &KeyConfig::ACLEnabled),
    };
  }
};

}  // namespace dto
