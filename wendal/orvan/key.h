/*
 * Describes a key record and ties its fields to their JSON names in one table. The record has no
 * decoder of its own, so a value of the wrong kind fails the decode, unlike in Lock.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace orvan {

// The platform's key record.
struct Key {
  std::string KeyID;
  std::string UserID;
  std::string KeyBoxNo;
  // Carries no json::omitEmpty mark, so an absent value is still written, as null.
  std::optional<bool> Validated;
  std::string SWVersion;
  std::optional<std::string> CommsInterface;
  std::optional<bool> AllowACL;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("keyId", &Key::KeyID),
        json::member("userId", &Key::UserID),
        json::member("boxNo", &Key::KeyBoxNo),
        json::member("validated", &Key::Validated),
        json::member("swVersion", &Key::SWVersion),
        json::member("commsInterface", &Key::CommsInterface, json::omitEmpty),
        json::member("allowACL", &Key::AllowACL, json::omitEmpty),
    };
  }
};

}  // namespace orvan
