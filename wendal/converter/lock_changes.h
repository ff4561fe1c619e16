#pragma once

#include <string>
#include <string_view>

#include "wendal/dto/event.h"
#include "wendal/orvan/lock.h"

namespace converter {

// The lock record registered for a key event at a lock the platform does not know: RF id and
// serial of the event, its coordinates (null when absent), state "UNKNOWN", commission state
// "DISCOVERED", interface "BT".
orvan::Lock NewLock(const dto::Event& event);

// A change of the lock state to `state` (commission state left empty), at the event's time and
// position (0 for an absent coordinate).
orvan::LockState NewLockStateChange(const std::string& lockId, const dto::Event& event,
                                    std::string_view state);

// A change of the commission state to `commissionState` (lock state left empty), at the event's
// time and position (0 for an absent coordinate).
orvan::LockState NewLockCommissionChange(const std::string& lockId, const dto::Event& event,
                                         std::string_view commissionState);

}  // namespace converter
