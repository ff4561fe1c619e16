#include "gateway/pass_steps.h"

#include "gateway/delete.h"
#include "gateway/register.h"
#include "gateway/sigfox_collect.h"

namespace gateway {

PassSteps makePassSteps(const GatewayContext& context) {
  PassSteps steps;
  steps.collectSigfoxMessages = [&context] { getOrvanSigfoxDevices(context); };
  steps.registerPendingDevices = [&context] { getDeviceRegisterList(context); };
  steps.deletePendingDevices = [&context] { getDeviceDeleteList(context); };
  return steps;
}

}  // namespace gateway
