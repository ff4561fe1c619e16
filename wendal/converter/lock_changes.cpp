/*
 * Builds the records that describe a lock to the platform from a single key event: a full lock for
 * registration, or a change of its lock state or commission state. Both change builders start from
 * changeAt, which fills what they share, and then set one of the two state members, so the other
 * stays empty.
 */
#include "wendal/converter/lock_changes.h"

#include "wendal/orvan/field_values.h"

namespace converter {

namespace {

orvan::LockState changeAt(const std::string& lockId, const dto::Event& event) {
  orvan::LockState change;
  change.LockID = lockId;
  change.TimeUpdated = event.Time;
  // A change holds plain numbers, so an absent coordinate becomes 0; NewLock copies the optionals
  // and keeps it null.
  change.Latitude = event.Latitude.value_or(0);
  change.Longitude = event.Longitude.value_or(0);
  change.KeyID = event.KeyId;
  return change;
}

}  // namespace

orvan::Lock NewLock(const dto::Event& event) {
  orvan::Lock lock;
  lock.RFID = event.RF;
  lock.Serial = event.Serial;
  lock.Longitude = event.Longitude;
  lock.Latitude = event.Latitude;
  lock.State = orvan::kLockStateUnknown;
  lock.CommissionState = orvan::kCommissionDiscovered;
  lock.CommsInterface = orvan::kCommsInterfaceBT;
  return lock;
}

orvan::LockState NewLockStateChange(const std::string& lockId, const dto::Event& event,
                                    std::string_view state) {
  orvan::LockState change = changeAt(lockId, event);
  change.State = state;
  return change;
}

orvan::LockState NewLockCommissionChange(const std::string& lockId, const dto::Event& event,
                                         std::string_view commissionState) {
  orvan::LockState change = changeAt(lockId, event);
  change.CommissionState = commissionState;
  return change;
}

}  // namespace converter
