/*
 * Takes a key event through the whole pipeline: look up its lock, check for replaced hardware, run
 * the handler for its type, then write the event-log record. HandleEvent drives these steps and
 * shares the event and lock with the handlers through a context made for that event. Handlers call
 * back into the same object, whose other methods mostly pass on to IOrvanService, converting
 * events to records on the way.
 */
#include "wendal/handler/orvan_handler.h"

#include <utility>

#include <fmt/format.h>

#include "core/json/codec.h"
#include "core/log/log.h"
#include "wendal/converter/to_orvan_event.h"
#include "wendal/handler/handler_context.h"
#include "wendal/orvan/field_values.h"

namespace handler {

namespace {

constexpr std::string_view kModule = "event-handler";

// The event types of the replacement flags themselves.
bool isReplacementNotification(dto::EventType type) {
  return type == orvan::kNotificationPossibleLatchReplacement ||
         type == orvan::kNotificationPossibleLockReplacement;
}

// Works on its own copy, so the caller's event keeps its type and is later recorded under it.
dto::Event withType(dto::Event event, dto::EventType type) {
  event.Type = type;
  return event;
}

}  // namespace

OrvanHandler::OrvanHandler(HandlerTable handlers, const HandlerConfig& config,
                           IOrvanService& orvanService)
    : handlers(std::move(handlers)), config(config), orvanService(orvanService) {}

std::shared_ptr<orvan::Lock> OrvanHandler::AddLock(const orvan::Lock& lock,
                                                   const std::string& keyId) {
  return orvanService.AddLock(lock, keyId);
}

bool OrvanHandler::CheckReplacement(const std::string& lockId, const dto::Event& event) {
  return orvanService.CheckReplacement(lockId, converter::ToOrvanEvent(event));
}

std::shared_ptr<orvan::Lock> OrvanHandler::FindLock(const dto::Event& event) {
  LockLookup found = orvanService.FindLockByRFOrSerial(event.RF, event.Serial);
  // A failed lookup is treated like an unknown lock: the event still runs through its handler,
  // which may then try to register the lock, and is still recorded.
  if (found.error) {
    LOG_WARN().msg(fmt::format("Could not find lock for event. [{}]", json::v(event)));
    return nullptr;
  }
  return std::move(found.lock);
}

bool OrvanHandler::HandleEvent(const dto::Event& event) {
  std::unique_ptr<IOrvanContext> context = NewContext(event);
  context->Pre();
  const std::shared_ptr<orvan::Lock> found = FindLock(event);
  context->SetLock(found);
  // Must come after SetLock, as it reads the context's lock, and before the handler, which may put
  // a newly registered lock there.
  const ReplacementType replacement = checkForReplacement(*context);

  const auto entry = handlers.find(event.Type);
  // A type without a handler is no error; the event goes straight on to being recorded.
  if (entry != handlers.end() && entry->second) entry->second(*context);

  // Read again because a handler may have replaced the event through UpdateEvent; the record is
  // built from the current one.
  const dto::Event current = context->GetEvent();
  orvan::Event record = converter::ToOrvanEvent(current);
  if (replacement == ReplacementType::LatchReplacement) {
    record.LogAction = orvan::kLogActionUseLockSerial;
  }
  // This result alone becomes the return value; a failed update elsewhere in the pipeline does not
  // change it.
  const bool recorded = orvanService.LogEvent(record);

  // Only a lock the lookup found has a last change to update, not one a handler registered.
  if (found) {
    LOG_INFO().msg("update lat change");
    orvanService.UpdateLastChange(found->LockID, event.Time);
  }
  context->Post();
  return recorded;
}

std::unique_ptr<IOrvanContext> OrvanHandler::NewContext(const dto::Event& event) {
  // The context refers back to this handler and its configuration without owning them, so it must
  // not outlive the handler.
  return std::make_unique<handlerContext>(event, *this, &config);
}

bool OrvanHandler::PossibleLatchReplacement(const std::string& lockId, const dto::Event& event) {
  orvan::Event record = converter::ToOrvanEvent(event);
  // ToOrvanEvent leaves the lock id unset, so it is filled in before the record is passed on.
  record.LockID = lockId;
  return orvanService.PossibleLatchReplacement(lockId, record);
}

bool OrvanHandler::PossibleLockReplacement(const std::string& lockId, const dto::Event& event) {
  return orvanService.PossibleLockReplacement(lockId, converter::ToOrvanEvent(event));
}

bool OrvanHandler::UpdateLastChange(const std::string& lockId, std::int32_t time) {
  return orvanService.UpdateLastChange(lockId, time);
}

bool OrvanHandler::UpdateLocation(const orvan::Lock& lock, std::int32_t time) {
  return orvanService.UpdateLocation(lock, time);
}

bool OrvanHandler::UpdateLockState(const orvan::LockState& state) {
  return orvanService.UpdateLockState(state);
}

// Compares the ids of the looked-up lock with the event's. For a lock with serial 17 and RF id
// 4660, an event with 17 and 5000 means a latch replacement, and one with 99 and 4660 a lock
// replacement. If both differ, the result is None.
ReplacementType OrvanHandler::checkForReplacement(IOrvanContext& context) {
  const std::shared_ptr<orvan::Lock> lock = context.GetLock();
  if (!lock) return ReplacementType::None;
  const dto::Event event = context.GetEvent();
  // Placeholder ids would differ from the stored ones and look like a replacement, so they are
  // ruled out before comparing.
  if (!event.ValidSerial() || !event.ValidRF()) return ReplacementType::None;
  // An event that is itself a replacement notification must not raise another one.
  if (isReplacementNotification(event.Type)) return ReplacementType::None;

  const bool sameSerial = lock->Serial == event.Serial;
  const bool sameRF = lock->RFID == event.RF;
  if (sameSerial && !sameRF) {
    LOG_INFO()
        .str("module", kModule)
        .msg(fmt::format("Lock [{}], possible latch replacement detected", lock->LockID));
    // The service's answer is not used: LatchReplacement is returned either way, and HandleEvent
    // then sets the record's log action from it.
    PossibleLatchReplacement(lock->LockID,
                             withType(event, orvan::kNotificationPossibleLatchReplacement));
    return ReplacementType::LatchReplacement;
  }
  if (!sameSerial && sameRF) {
    LOG_INFO()
        .str("module", kModule)
        .msg(fmt::format("Lock [{}], possible lock replacement detected", lock->LockID));
    PossibleLockReplacement(lock->LockID,
                            withType(event, orvan::kNotificationPossibleLockReplacement));
    return ReplacementType::LockReplacement;
  }
  // At this point the ids either both match or both differ; only a full match can clear an earlier
  // flag.
  if (sameSerial && sameRF && lock->FlaggedForReplacement()) {
    LOG_INFO()
        .str("module", kModule)
        .msg(fmt::format("Lock [{}], previously flagged, we can clear it now", lock->LockID));
    CheckReplacement(lock->LockID, event);
    return ReplacementType::FlagCleared;
  }
  return ReplacementType::None;
}

}  // namespace handler
