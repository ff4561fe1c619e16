#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/codec.h"

namespace orvan {

// The platform's lock record.
struct Lock {
  std::string LockID;
  std::int64_t RFID = 0;
  std::int32_t Serial = 0;
  std::string Description;
  std::optional<float> Longitude;
  std::optional<float> Latitude;
  std::string State;
  std::string CommissionState;
  std::int64_t Type = 0;
  std::string CommsInterface;
  std::optional<std::int64_t> ReplacementRFID;
  std::optional<std::int32_t> ReplacementSerial;

  // Whether the platform has flagged a replacement: a replacement RF id, or else a replacement
  // serial, that is present and not 0.
  bool FlaggedForReplacement() const;

  // The platform writes unknown coordinates as strings: a coordinate given as a string under its
  // exact key reads as null, any other value of the wrong kind as 0. Never fails.
  json::DecodeResult decodeJson(json::ValueText valueText);

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("lockId", &Lock::LockID),
        json::member("rfId", &Lock::RFID),
        json::member("serialNo", &Lock::Serial),
        json::member("description", &Lock::Description),
        json::member("longitude", &Lock::Longitude),
        json::member("latitude", &Lock::Latitude),
        json::member("state", &Lock::State),
        json::member("commissionState", &Lock::CommissionState),
        json::member("type", &Lock::Type),
        json::member("commsInterface", &Lock::CommsInterface),
        json::member("replacementRfId", &Lock::ReplacementRFID),
        json::member("replacementSerialNo", &Lock::ReplacementSerial),
    };
  }
};

// A change of a lock's state or commission state. The lock id goes into the request path, never
// into the JSON; latitude comes before longitude here.
struct LockState {
  std::string LockID;
  std::int32_t TimeUpdated = 0;  // Unix seconds
  float Latitude = 0;
  float Longitude = 0;
  std::string CommissionState;  // empty when only the lock state changes
  std::string State;            // empty when only the commission state changes
  std::string KeyID;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("lockId", &LockState::LockID, json::neverWritten),
        json::member("timeUpdated", &LockState::TimeUpdated),
        json::member("latitude", &LockState::Latitude),
        json::member("longitude", &LockState::Longitude),
        json::member("commissionState", &LockState::CommissionState),
        json::member("state", &LockState::State),
        json::member("keyId", &LockState::KeyID),
    };
  }
};

}  // namespace orvan
