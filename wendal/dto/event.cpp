/*
 * Decides whether an event's position, serial and RF id are usable or just missing, zero or a
 * placeholder.
 */
#include "wendal/dto/event.h"

namespace dto {

bool Event::ValidPosition() const {
  return Longitude.has_value() && Latitude.has_value() && *Longitude != 0 && *Latitude != 0;
}

bool Event::ValidSerial() const {
  return Serial != 0 && Serial != kPlaceholderSerial;
}

bool Event::ValidRF() const {
  return RF != 0 && RF != kPlaceholderRF;
}

}  // namespace dto
