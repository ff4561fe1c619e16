#include "wendal/orvan/lock.h"

#include "wendal/orvan/tolerant_decode.h"

namespace orvan {

bool Lock::FlaggedForReplacement() const {
  // A present 0 falls through to the serial: RF id 0 with serial 7 is flagged.
  if (ReplacementRFID.has_value() && *ReplacementRFID != 0) return true;
  return ReplacementSerial.has_value() && *ReplacementSerial != 0;
}

json::DecodeResult Lock::decodeJson(json::ValueText valueText) {
  return detail::decodeTolerantly(valueText, *this,
                                  {{"longitude", &Lock::Longitude}, {"latitude", &Lock::Latitude}});
}

}  // namespace orvan
