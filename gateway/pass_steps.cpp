#include "gateway/pass_steps.h"

#include "gateway/sigfox_collect.h"

namespace gateway {

PassSteps makePassSteps(const GatewayContext& context) {
  PassSteps steps;
  steps.collectSigfoxMessages = [&context] { getOrvanSigfoxDevices(context); };
  // Registration and deletion plug in here as the pass's second and third steps.
  return steps;
}

}  // namespace gateway
