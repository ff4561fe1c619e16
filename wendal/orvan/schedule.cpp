#include "wendal/orvan/schedule.h"

#include "wendal/orvan/tolerant_decode.h"

namespace orvan {

json::DecodeResult Schedule::decodeJson(json::ValueText valueText) {
  return detail::decodeTolerantly(valueText, *this,
                                  {
                                      {"longitude", &Schedule::Longitude},
                                      {"latitude", &Schedule::Latitude},
                                      {"radius", &Schedule::Radius},
                                      {"lockLongitude", &Schedule::LockLongitude},
                                      {"lockLatitude", &Schedule::LockLatitude},
                                  });
}

}  // namespace orvan
