#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace dto {

// The kind of a key event; its values are the keys of the event pipeline's handler table.
using EventType = std::int64_t;

// One event that a key recorded at a lock, as the key uploads it.
struct Event {
  std::int64_t ID = 0;
  std::string KeyId;
  EventType Type = 0;
  std::int64_t RF = 0;
  std::int32_t Serial = 0;
  std::int32_t Time = 0;
  std::optional<float> Longitude;
  std::optional<float> Latitude;

  // Both coordinates present and neither of them 0.
  bool ValidPosition() const;
  // A serial that a lock really reports: neither 0 nor the factory placeholder 0x12345678.
  bool ValidSerial() const;
  // An RF id that a lock really reports: neither 0 nor the 32-bit all-ones placeholder. The whole
  // 64-bit value is compared, so -1 passes.
  bool ValidRF() const;

  // The coordinates print as references, as the key events always have.
  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("id", &Event::ID, json::omitEmpty),
        json::member("keyId", &Event::KeyId, json::omitEmpty),
        json::member("type", &Event::Type, json::omitEmpty),
        json::member("rfId", &Event::RF, json::omitEmpty),
        json::member("serial", &Event::Serial, json::omitEmpty),
        json::member("time", &Event::Time, json::omitEmpty),
        json::member("longitude", &Event::Longitude, json::omitEmpty | json::printAsAddress),
        json::member("latitude", &Event::Latitude, json::omitEmpty | json::printAsAddress),
    };
  }
};

// Serial placeholder of locks that were never given one.
inline constexpr std::int32_t kPlaceholderSerial = 0x12345678;
// RF id placeholder of locks that were never given one.
inline constexpr std::int64_t kPlaceholderRF = 0xFFFFFFFFLL;

}  // namespace dto
