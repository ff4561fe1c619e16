#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/codec.h"

namespace orvan {

// The platform's event-log record.
struct Event {
  std::optional<std::string> LogID;  // null in every record the key service sends
  std::string KeyID;
  std::int32_t KeySerialNo = 0;
  std::optional<std::string> LockID;
  std::int32_t LockSerialNo = 0;
  std::int64_t RFID = 0;
  std::int64_t Time = 0;  // Unix seconds
  std::int32_t NotificationID = 0;
  float Longitude = 0;
  float Latitude = 0;
  std::string LogAction;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("logId", &Event::LogID),
        json::member("keyId", &Event::KeyID),
        json::member("keySerialNo", &Event::KeySerialNo),
        json::member("lockId", &Event::LockID),
        json::member("lockSerialNo", &Event::LockSerialNo),
        json::member("lockRfId", &Event::RFID),
        json::member("loggedTime", &Event::Time),
        json::member("notificationId", &Event::NotificationID),
        json::member("longitude", &Event::Longitude),
        json::member("latitude", &Event::Latitude),
        json::member("logAction", &Event::LogAction),
    };
  }
};

// An event of the key service itself (key login, downloads, uploads) stamped with the current
// second; the notification id is taken as a 32-bit integer.
Event NewOrvanEvent(const std::string& keyId, std::int64_t notificationId, float longitude,
                    float latitude);

}  // namespace orvan
