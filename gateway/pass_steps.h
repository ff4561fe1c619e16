#pragma once

#include "gateway/gateway_context.h"
#include "gateway/poll_loop.h"

namespace gateway {

// The steps of the gateway's poll pass over `context` (which must outlive them): Sigfox
// collection, then pending registrations, then pending deletions.
PassSteps makePassSteps(const GatewayContext& context);

}  // namespace gateway
