/*
 * Turns one key event into the platform's event-log record. The log id and lock id stay unset; a
 * caller that needs a lock id or another log action sets it on the result.
 */
#include "wendal/converter/to_orvan_event.h"

#include "wendal/orvan/field_values.h"

namespace converter {

orvan::Event ToOrvanEvent(const dto::Event& event) {
  orvan::Event record;
  record.KeyID = event.KeyId;
  record.KeySerialNo = 0;
  record.LockSerialNo = event.Serial;
  record.RFID = event.RF;
  record.Time = event.Time;
  // The cast keeps the low 32 bits, so (1 << 32) + 7 becomes 7.
  record.NotificationID = static_cast<std::int32_t>(event.Type);
  record.Longitude = event.Longitude.value_or(0);
  record.Latitude = event.Latitude.value_or(0);
  record.LogAction = orvan::kLogActionNone;
  return record;
}

}  // namespace converter
