#include "wendal/orvan/event.h"

#include <chrono>

#include "wendal/orvan/field_values.h"

namespace orvan {

Event NewOrvanEvent(const std::string& keyId, std::int64_t notificationId, float longitude,
                    float latitude) {
  Event event;
  event.LogAction = kLogActionNone;
  event.KeyID = keyId;
  event.Time = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Keeps the low 32 bits.
  event.NotificationID = static_cast<std::int32_t>(notificationId);
  event.Longitude = longitude;
  event.Latitude = latitude;
  return event;
}

}  // namespace orvan
