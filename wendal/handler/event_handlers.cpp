/*
 * Reacts to key events by type, updating a lock the platform knows or registering one it does not.
 * NewHandlerTable maps types to handlers; each handler reads the event and lock from the context
 * and reaches the platform through context.Handler(). The open and close handlers share
 * handleStateChange and differ in the texts they pass. Handlers return nothing: recording the
 * event itself is left to the pipeline that calls them.
 */
#include "wendal/handler/event_handlers.h"

#include <any>
#include <string_view>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/text/hex.h"
#include "wendal/converter/lock_changes.h"
#include "wendal/handler/handler_config.h"
#include "wendal/orvan/field_values.h"

namespace handler {

namespace {

constexpr std::string_view kModule = "event-handler";

// Guards registration: both ids must be valid, because a lock stored under a placeholder could not
// be told from others reporting the same one.
bool validEvent(const dto::Event& event) {
  return event.ValidSerial() && event.ValidRF();
}

std::string invalidLockText(std::string_view what, const dto::Event& event) {
  return fmt::format("Could not {} lock, invalid RF/serial. Serial=0x{}, RF=0x{}", what,
                     text::formatHexSigned(event.Serial), text::formatHexSigned(event.RF));
}

// Registers the event's lock with the platform; the lock it stored becomes the context's lock.
void addLock(IOrvanContext& context) {
  const dto::Event event = context.GetEvent();
  std::shared_ptr<orvan::Lock> added =
      context.Handler().AddLock(converter::NewLock(event), event.KeyId);
  // When nothing comes back, the context keeps the lock it had, which is null on the paths that
  // lead here.
  if (added) context.SetLock(std::move(added));
}

void setLockState(IOrvanContext& context, const orvan::Lock& lock, std::string_view state) {
  context.Handler().UpdateLockState(
      converter::NewLockStateChange(lock.LockID, context.GetEvent(), state));
}

// The open and close handlers differ only in their word and texts.
struct StateChangeTexts {
  std::string_view state;
  std::string_view found;    // debug, with the lock id
  std::string_view unknown;  // info
};

// A known lock gets a state change and nothing else. An unknown one is only registered, and
// NewLock gives it the state "UNKNOWN", so texts.state is not sent for that event.
void handleStateChange(IOrvanContext& context, const StateChangeTexts& texts) {
  const std::shared_ptr<orvan::Lock> lock = context.GetLock();
  if (lock) {
    // The format text is picked at run time, so fmt::runtime is needed to skip the compile-time
    // check; a malformed text would throw here instead.
    LOG_DEBUG().str("module", kModule).msg(fmt::format(fmt::runtime(texts.found), lock->LockID));
    setLockState(context, *lock, texts.state);
    return;
  }
  LOG_INFO().str("module", kModule).msg(texts.unknown);
  const dto::Event event = context.GetEvent();
  if (validEvent(event)) {
    addLock(context);
  } else {
    LOG_ERROR().str("module", kModule).msg(invalidLockText("add", event));
  }
}

constexpr StateChangeTexts kOpenTexts{orvan::kLockStateOpen, "Lock [{}] in open state.",
                                      "Logging open events for unknown lock. Adding lock now."};
constexpr StateChangeTexts kCloseTexts{orvan::kLockStateClosed, "Lock [{}] in close state.",
                                       "Logging close events for unknown lock. Adding lock now."};

}  // namespace

void HandleLockDiscovery(IOrvanContext& context) {
  const dto::Event event = context.GetEvent();
  const std::shared_ptr<orvan::Lock> lock = context.GetLock();
  if (lock) {
    LOG_DEBUG()
        .str("module", kModule)
        .msg("Lock already exists in the system. Handle coordinates.");
    if (!event.ValidPosition()) return;
    // The position is taken only while the lock has type 0 and is still "DISCOVERED"; for a
    // commissioned lock, say, the event's coordinates are ignored.
    if (lock->Type != 0) return;
    if (lock->CommissionState != orvan::kCommissionDiscovered) return;
    // Writes through the shared pointer, so other holders of the same lock object see the new
    // coordinates too, whatever the update below returns.
    lock->Longitude = event.Longitude;
    lock->Latitude = event.Latitude;
    context.Handler().UpdateLocation(*lock, event.Time);
    return;
  }
  LOG_DEBUG()
      .str("module", kModule)
      .msg(fmt::format("Need to create a new lock.RF={}, Serial={}",
                       text::formatHexSigned(event.RF), text::formatHexSigned(event.Serial)));
  if (validEvent(event)) {
    addLock(context);
  } else {
    LOG_ERROR().str("module", kModule).msg(invalidLockText("discover", event));
  }
}

void HandleLockSuccessOpen(IOrvanContext& context) {
  handleStateChange(context, kOpenTexts);
}

void HandleLockSuccessClose(IOrvanContext& context) {
  handleStateChange(context, kCloseTexts);
}

void FailedOperationLockStateChange(IOrvanContext& context) {
  const std::shared_ptr<orvan::Lock> lock = context.GetLock();
  if (lock) {
    LOG_DEBUG()
        .str("module", kModule)
        .msg(fmt::format("Lock [{}] in unknown state.", lock->LockID));
    setLockState(context, *lock, orvan::kLockStateUnknown);
    return;
  }
  LOG_WARN()
      .str("module", kModule)
      .msg("Logging failed lock state change events for unknown lock. Adding lock now.");
  // With an invalid serial or RF id nothing is registered, and the warning above is the only trace
  // left here.
  if (validEvent(context.GetEvent())) addLock(context);
}

// Kept as a handler so that these types have an entry in the table; HandleEvent still records the
// event afterwards.
void UnauthorizedOperation(IOrvanContext&) {}

void CommissionOperation(IOrvanContext& context) {
  const dto::Event event = context.GetEvent();
  // The table also sends type 12 here, and that type changes nothing.
  if (event.Type != 11) return;
  const std::shared_ptr<orvan::Lock> lock = context.GetLock();
  if (!lock) return;
  LOG_DEBUG()
      .str("module", kModule)
      .msg(fmt::format("Lock [{}] commissioned successfully.", lock->LockID));
  context.Handler().UpdateLockState(
      converter::NewLockCommissionChange(lock->LockID, event, orvan::kCommissionCommissioned));
}

void CommsFailureOperation(IOrvanContext& context) {
  const std::any config = context.GetConfig();
  // The pointer form of any_cast yields null on a type mismatch instead of throwing. The type must
  // match exactly: a std::any holding a HandlerConfig* without const would not be recognised.
  const auto* handlerConfig = std::any_cast<const HandlerConfig*>(&config);
  // The order matters, since each test makes the next one valid: the right type is held, the held
  // pointer is not null, and then the setting is read.
  if (handlerConfig == nullptr || *handlerConfig == nullptr ||
      !(*handlerConfig)->UpdateCommsError) {
    return;
  }
  const std::shared_ptr<orvan::Lock> lock = context.GetLock();
  // An unknown lock is left alone here; a comms failure does not register it.
  if (!lock) return;
  LOG_DEBUG()
      .str("module", kModule)
      .msg(fmt::format("Update lock [{}] in unknown state on comms error.", lock->LockID));
  setLockState(context, *lock, orvan::kLockStateUnknown);
}

// A type without an entry, such as 13, runs no handler, but HandleEvent still records its event.
HandlerTable NewHandlerTable() {
  return HandlerTable{
      {1, HandleLockDiscovery},
      {2, HandleLockSuccessOpen},
      {6, HandleLockSuccessOpen},
      {3, HandleLockSuccessClose},
      {4, HandleLockSuccessClose},
      {5, HandleLockSuccessClose},
      {7, FailedOperationLockStateChange},
      {8, FailedOperationLockStateChange},
      {9, UnauthorizedOperation},
      {10, UnauthorizedOperation},
      {11, CommissionOperation},
      {12, CommissionOperation},
      {22, CommsFailureOperation},
  };
}

}  // namespace handler
