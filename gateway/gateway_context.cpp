/*
 * Asks the given lookup for a Sigfox base URL, with the built-in one as fallback.
 */
#include "gateway/gateway_context.h"

namespace gateway {

std::string sigfoxV1BaseUrl(const EnvironmentLookup& lookup) {
  const std::optional<std::string> configured = lookup("ORVAN_VEZO_SIGFOX_V1_BASE_URL");
  if (configured && !configured->empty()) return *configured;
  return std::string(kSigfoxV1BaseUrl);
}

}  // namespace gateway
