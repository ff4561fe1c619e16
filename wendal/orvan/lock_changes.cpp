#include "wendal/orvan/lock_changes.h"

#include "wendal/orvan/field_values.h"

namespace orvan {

namespace {

LockState changeAt(const std::string& lockId, const dto::Event& event) {
  LockState change;
  change.LockID = lockId;
  change.TimeUpdated = event.Time;
  // LockState holds plain floats, so after this an absent coordinate cannot be told from a real 0.
  change.Latitude = event.Latitude.value_or(0);
  change.Longitude = event.Longitude.value_or(0);
  change.KeyID = event.KeyId;
  return change;
}

}  // namespace

Lock NewLock(const dto::Event& event) {
  Lock lock;
  lock.RFID = event.RF;
  lock.Serial = event.Serial;
  // Copied as optionals, so an absent coordinate stays null here, unlike in changeAt.
  lock.Longitude = event.Longitude;
  lock.Latitude = event.Latitude;
  lock.State = kLockStateUnknown;
  lock.CommissionState = kCommissionDiscovered;
  lock.CommsInterface = kCommsInterfaceBT;
  return lock;
}

LockState NewLockStateChange(const std::string& lockId, const dto::Event& event,
                             std::string_view state) {
  LockState change = changeAt(lockId, event);
  change.State = state;
  return change;
}

LockState NewLockCommissionChange(const std::string& lockId, const dto::Event& event,
                                  std::string_view commissionState) {
  LockState change = changeAt(lockId, event);
  change.CommissionState = commissionState;
  return change;
}

}  // namespace orvan
