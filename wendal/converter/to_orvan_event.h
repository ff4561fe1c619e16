#pragma once

#include "wendal/dto/event.h"
#include "wendal/orvan/event.h"

namespace converter {

// The platform's event-log record of a key event: the key's id, the lock's serial and RF id, the
// time the key recorded (not the current time), the event's type as the notification id (its low
// 32 bits), the coordinates (0 when absent), no log id, no lock id, key serial 0 and log action
// "NONE".
orvan::Event ToOrvanEvent(const dto::Event& event);

}  // namespace converter
