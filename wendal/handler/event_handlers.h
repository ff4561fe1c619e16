#pragma once

#include "wendal/handler/orvan_context.h"
#include "wendal/handler/orvan_handler.h"

namespace handler {

// Type 1: a known lock still "DISCOVERED" (type 0) gets the event's position; an unknown one is
// registered.
void HandleLockDiscovery(IOrvanContext& context);
// Types 2 and 6: a known lock goes "OPEN"; an unknown one is registered.
void HandleLockSuccessOpen(IOrvanContext& context);
// Types 3, 4 and 5: a known lock goes "CLOSED"; an unknown one is registered.
void HandleLockSuccessClose(IOrvanContext& context);
// Types 7 and 8: a known lock goes "UNKNOWN"; an unknown one is registered.
void FailedOperationLockStateChange(IOrvanContext& context);
// Types 9 and 10: nothing to update.
void UnauthorizedOperation(IOrvanContext& context);
// Types 11 and 12: type 11 at a known lock commissions it.
void CommissionOperation(IOrvanContext& context);
// Type 22: with UpdateCommsError set, a known lock goes "UNKNOWN".
void CommsFailureOperation(IOrvanContext& context);

// The pipeline's table: the 13 event types above and their handlers.
HandlerTable NewHandlerTable();

}  // namespace handler
