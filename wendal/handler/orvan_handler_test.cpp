/*
 * Runs the event pipeline against a fake platform and compares what the platform received with
 * what each event should cause. One table of cases drives most of it: a case gives the lock the
 * platform holds and one event, and expects an ordered list of calls, with paths, bodies and log
 * lines where they matter. The builder functions at the top share default values, so an event and
 * a lock built without arguments match each other. Further tests cover the result of HandleEvent,
 * a stopped platform, the context, the comms failure setting and the handler table.
 */
#include "wendal/handler/orvan_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "wendal/handler/event_handlers.h"
#include "wendal/handler/mock_orvan_handler.h"
#include "wendal/handler/test_support.h"

namespace handler {
namespace {

using fakes::callNames;
using fakes::FakeLock;
using fakes::FakePlatform;
using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::LogCapture;
using testsupport::LogLine;
using testsupport::logLine;
using testsupport::MockOrvanHandler;

// The same number is written out as text in kLastChange, in the location path and in the printed
// events of the warnings, so a change here has to be made there too.
constexpr std::int32_t kTime = 1700000000;

// The defaults equal those of keyEvent, so the pair shows no replacement. Changing one side
// provokes one: platformLock(999, 17) differs from the default event in the RF id alone,
// platformLock(4660, 99) in the serial alone.
FakeLock platformLock(std::int64_t rfId = 4660, std::int32_t serial = 17) {
  return fakes::lockAt("l1", rfId, serial);
}

// Longitude comes first, so {18.5f, 0.0f} means latitude zero. An absent value and a zero are
// different inputs: a new lock sends null for the absent one, while log records and state changes
// send 0 for both.
struct Position {
  std::optional<float> longitude;
  std::optional<float> latitude;
};

// ID, key and time are fixed because the expected records and printed events repeat them. The
// remaining arguments choose the handler, the outcome of the lookup and the result of the
// replacement check.
dto::Event keyEvent(dto::EventType type, std::int64_t rf = 4660, std::int32_t serial = 17,
                    Position position = {}) {
  dto::Event event;
  event.ID = 5;
  event.KeyId = "key-1";
  event.Type = type;
  event.RF = rf;
  event.Serial = serial;
  event.Time = kTime;
  event.Longitude = position.longitude;
  event.Latitude = position.latitude;
  return event;
}

// The event-log record the platform must receive.
nlohmann::json logRecord(std::int64_t notificationId, std::int64_t rf = 4660,
                         std::int32_t serial = 17, Position position = {},
                         const std::string& logAction = "NONE", nlohmann::json lockId = nullptr) {
  // notificationId is normally the event type, but the flag calls send 18 or 19 instead. lockId
  // stays null unless a case passes one, even when the lock was found. Absent coordinates become
  // 0; the JSON comparison is numeric, so 0 and 0.0 are equal.
  return nlohmann::json{{"logId", nullptr},
                        {"keyId", "key-1"},
                        {"keySerialNo", 0},
                        {"lockId", lockId},
                        {"lockSerialNo", serial},
                        {"lockRfId", rf},
                        {"loggedTime", kTime},
                        {"notificationId", notificationId},
                        {"longitude", position.longitude.value_or(0)},
                        {"latitude", position.latitude.value_or(0)},
                        {"logAction", logAction}};
}

// An open, close or failure sets state and leaves commissionState empty; commissioning does the
// reverse. Both keys are present in either case, and the lock's id is in the path, not in this
// body.
nlohmann::json stateChange(const std::string& state, const std::string& commission = "",
                           Position position = {}) {
  return nlohmann::json{{"timeUpdated", kTime},
                        {"latitude", position.latitude.value_or(0)},
                        {"longitude", position.longitude.value_or(0)},
                        {"commissionState", commission},
                        {"state", state},
                        {"keyId", "key-1"}};
}

// Keeps "no position" apart from "position zero": an absent value gives null, 0.0f gives the
// number 0.
nlohmann::json optionalNumber(std::optional<float> value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The body of a registration. The id is empty because the platform assigns it, and the RF id and
// serial are copied from the event with their sign, so -255 and -16 arrive as they are.
nlohmann::json newLock(std::int64_t rf, std::int32_t serial, Position position = {}) {
  return nlohmann::json{{"lockId", ""},
                        {"rfId", rf},
                        {"serialNo", serial},
                        {"description", ""},
                        {"longitude", optionalNumber(position.longitude)},
                        {"latitude", optionalNumber(position.latitude)},
                        {"state", "UNKNOWN"},
                        {"commissionState", "DISCOVERED"},
                        {"type", 0},
                        {"commsInterface", "BT"},
                        {"replacementRfId", nullptr},
                        {"replacementSerialNo", nullptr}};
}

// Holds the id l1 from platformLock and the value of kTime; a lock with another id needs its own
// expected path.
const std::string kLastChange = "/orvanservice/lock/update/lastchange/l1?lastUpdated=1700000000";

// Expected where the lookup returned a lock, since the last-change step is skipped without one.
// The text must match the logged message letter for letter.
LogLine updateLastChangeLine() {
  return logLine("info", "", "update lat change");
}
// The fake platform answers an unknown lock without "result".
LogLine lookupMissLine() {
  // The client logs this line before the pipeline adds its own warning, so in the expected logs it
  // stands in front of notFoundLine.
  return logLine("error", "orvan-service",
                 "Could not unmarshal Orvan lock itself. [unexpected end of JSON input]");
}
// The event is printed as ID, key, type, RF id, serial, time, longitude and latitude, with <nil>
// for an absent coordinate. The numbers are decimal here, while the handlers' own messages print
// RF id and serial in hexadecimal.
LogLine notFoundLine(const std::string& printedEvent) {
  return logLine("warn", "", "Could not find lock for event. [" + printedEvent + "]");
}
LogLine handlerLine(const std::string& level, const std::string& message) {
  return logLine(level, "event-handler", message);
}

// One event and its expected effects. Calls are always compared; targets, bodies and logs are
// optional, so a case can name just the details it is about.
struct PipelineCase {
  std::string name;
  std::optional<FakeLock> lock;  // what the platform holds
  dto::Event event;
  // The complete list in order: an extra, missing or swapped call fails the case.
  std::vector<PlatformCall> calls;
  // Looked up by call, so an entry applies to each request of that kind. A call without an entry
  // here is not checked for its path; the same holds for bodies.
  std::map<PlatformCall, std::string> targets;
  std::map<PlatformCall, nlohmann::json> bodies;
  // Empty means that the log is not compared at all, not that nothing may be logged.
  std::vector<LogLine> logs;
  // Passed on as the HandlerConfig of the case; it decides whether a comms failure changes the
  // lock's state.
  bool updateCommsError = false;
  // Runs after the lock is stored and before the event is handled, so it can replace the
  // platform's usual answers with scripted ones.
  std::function<void(FakePlatform&)> setup = nullptr;
};

using PC = PlatformCall;

std::vector<PipelineCase> pipelineCases() {
  // Both numbers are exact in binary floating point, so they survive the way from float to JSON
  // text and back, and the bodies can be compared for equality.
  const Position here{18.5f, -33.25f};
  std::vector<PipelineCase> cases;

  // Types without a handler.
  cases.push_back({"Type13LockFound",
                   platformLock(),
                   keyEvent(13),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {{PC::FindLock,
                     "/orvanservice/lock/find/by/rf/or/serial?lockRfId=4660&"
                     "lockSerialNo=17"},
                    {PC::LogEvent, "/orvanservice/elstaticlock"},
                    {PC::UpdateLastChange, kLastChange}},
                   {{PC::LogEvent, logRecord(13)}},
                   {updateLastChangeLine()}});
  // Without a lock there is nothing to stamp with a last change, so the calls end at the event-log
  // record, which is still written.
  cases.push_back({"Type0LockNotFound",
                   std::nullopt,
                   keyEvent(0),
                   {PC::FindLock, PC::LogEvent},
                   {},
                   {{PC::LogEvent, logRecord(0)}},
                   {lookupMissLine(), notFoundLine("{5 key-1 0 4660 17 1700000000 <nil> <nil>}")}});
  // A negative type is a normal key that the table lacks: no handler runs, and the number goes
  // into the record unchanged.
  cases.push_back({"NegativeTypeLockFound",
                   platformLock(),
                   keyEvent(-3),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {{PC::LogEvent, logRecord(-3)}},
                   {updateLastChangeLine()}});
  // The position reaches the event-log record but moves no lock, because a location update is the
  // work of the discovery handler.
  cases.push_back({"Type23LockFoundWithPosition",
                   platformLock(),
                   keyEvent(23, 4660, 17, here),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {{PC::LogEvent, logRecord(23, 4660, 17, here)}},
                   {updateLastChangeLine()}});

  // Discovery.
  {
    // The location update sends the whole lock, so the expected body is the stored lock with the
    // two coordinates replaced.
    FakeLock moved = platformLock();
    moved.longitude = here.longitude;
    moved.latitude = here.latitude;
    cases.push_back(
        {"DiscoveryFoundTakesThePosition",
         platformLock(),
         keyEvent(1, 4660, 17, here),
         {PC::FindLock, PC::UpdateLocation, PC::LogEvent, PC::UpdateLastChange},
         {{PC::UpdateLocation, "/orvanservice/lock/update/location?lastUpdated=1700000000"}},
         {{PC::UpdateLocation, moved.toJson()}, {PC::LogEvent, logRecord(1, 4660, 17, here)}},
         {handlerLine("debug", "Lock already exists in the system. Handle coordinates."),
          updateLastChangeLine()}});
  }
  // The debug line appears whether or not a location update follows, so the cases below share
  // these lines and differ from the one above in their calls.
  const std::vector<LogLine> discoveryFoundLines = {
      handlerLine("debug", "Lock already exists in the system. Handle coordinates."),
      updateLastChangeLine()};
  // A latitude of 0.0 is present but still does not count as a position, so no location update is
  // sent.
  cases.push_back({"DiscoveryFoundZeroLatitude",
                   platformLock(),
                   keyEvent(1, 4660, 17, {18.5f, 0.0f}),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {},
                   discoveryFoundLines});
  // One coordinate is not enough to move the lock. The event-log record still carries the
  // longitude 18.5, with 0 in place of the absent latitude.
  cases.push_back({"DiscoveryFoundLatitudeAbsent",
                   platformLock(),
                   keyEvent(1, 4660, 17, {18.5f, std::nullopt}),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {{PC::LogEvent, logRecord(1, 4660, 17, {18.5f, std::nullopt})}},
                   discoveryFoundLines});
  {
    // A full position is ignored for a lock of type 1; the event is otherwise the one that moved
    // the lock in the first discovery case.
    FakeLock typed = platformLock();
    typed.type = 1;
    cases.push_back({"DiscoveryFoundLockOfType1",
                     typed,
                     keyEvent(1, 4660, 17, here),
                     {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                     {},
                     {},
                     discoveryFoundLines});
    // A commissioned lock keeps its stored location, even when discovery reports a full position.
    FakeLock commissioned = platformLock();
    commissioned.commissionState = "COMMISSIONED";
    cases.push_back({"DiscoveryFoundCommissionedLock",
                     commissioned,
                     keyEvent(1, 4660, 17, here),
                     {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                     {},
                     {},
                     discoveryFoundLines});
  }
  // Registration comes from the handler, so AddLock precedes the event-log record. No last-change
  // update follows for the lock just added. The debug message is hexadecimal without a prefix:
  // 4660 prints as 1234 and 17 as 11.
  cases.push_back({"DiscoveryNotFoundRegistersTheLock",
                   std::nullopt,
                   keyEvent(1),
                   {PC::FindLock, PC::AddLock, PC::LogEvent},
                   {{PC::AddLock, "/orvanservice/lock?keyId=key-1"}},
                   {{PC::AddLock, newLock(4660, 17)}, {PC::LogEvent, logRecord(1)}},
                   {lookupMissLine(), notFoundLine("{5 key-1 1 4660 17 1700000000 <nil> <nil>}"),
                    handlerLine("debug", "Need to create a new lock.RF=1234, Serial=11")}});
  // The new lock takes its coordinates from the event in the registration itself, so no separate
  // location update is needed.
  cases.push_back({"DiscoveryNotFoundWithPosition",
                   std::nullopt,
                   keyEvent(1, 4660, 17, here),
                   {PC::FindLock, PC::AddLock, PC::LogEvent},
                   {},
                   {{PC::AddLock, newLock(4660, 17, here)}},
                   {}});
  // This serial is refused before AddLock, though it is not zero. It shows up in two notations:
  // 305419896 in the printed event and 12345678 in the handler's hexadecimal messages. The event
  // itself is still recorded.
  cases.push_back(
      {"DiscoveryNotFoundPlaceholderSerial",
       std::nullopt,
       keyEvent(1, 4660, 0x12345678),
       {PC::FindLock, PC::LogEvent},
       {},
       {},
       {lookupMissLine(), notFoundLine("{5 key-1 1 4660 305419896 1700000000 <nil> <nil>}"),
        handlerLine("debug", "Need to create a new lock.RF=1234, Serial=12345678"),
        handlerLine("error",
                    "Could not discover lock, invalid RF/serial. "
                    "Serial=0x12345678, RF=0x1234")}});

  // Open and close.
  cases.push_back({"OpenFoundWithoutPosition",
                   platformLock(),
                   keyEvent(2),
                   {PC::FindLock, PC::UpdateLockState, PC::LogEvent, PC::UpdateLastChange},
                   {{PC::UpdateLockState, "/orvanservice/lock/update/state/l1"}},
                   {{PC::UpdateLockState, stateChange("OPEN")}, {PC::LogEvent, logRecord(2)}},
                   {handlerLine("debug", "Lock [l1] in open state."), updateLastChangeLine()}});
  // Type 6 shares the open handler with type 2. Here the state change carries the event's position
  // instead of the zeros sent when there is none.
  cases.push_back({"Open6FoundWithPosition",
                   platformLock(),
                   keyEvent(6, 4660, 17, here),
                   {PC::FindLock, PC::UpdateLockState, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {{PC::UpdateLockState, stateChange("OPEN", "", here)}},
                   {handlerLine("debug", "Lock [l1] in open state."), updateLastChangeLine()}});
  // The three close types must have the same effect; the type shows in the event-log record, not
  // in the state change.
  for (dto::EventType type : {3, 4, 5}) {
    cases.push_back({"Close" + std::to_string(type) + "Found",
                     platformLock(),
                     keyEvent(type),
                     {PC::FindLock, PC::UpdateLockState, PC::LogEvent, PC::UpdateLastChange},
                     {},
                     {{PC::UpdateLockState, stateChange("CLOSED")}},
                     {handlerLine("debug", "Lock [l1] in close state."), updateLastChangeLine()}});
  }
  // A serial of 0 is invalid, so the lock is not registered although its RF id is usable. The info
  // line comes first because it announces the attempt before the values are checked.
  cases.push_back(
      {"OpenNotFoundSerialZero",
       std::nullopt,
       keyEvent(2, 4660, 0),
       {PC::FindLock, PC::LogEvent},
       {},
       {},
       {lookupMissLine(), notFoundLine("{5 key-1 2 4660 0 1700000000 <nil> <nil>}"),
        handlerLine("info", "Logging open events for unknown lock. Adding lock now."),
        handlerLine("error", "Could not add lock, invalid RF/serial. Serial=0x0, RF=0x1234")}});
  // Negative numbers are valid: the check refuses particular values, not a range. RF id -255 and
  // serial -16 are registered with their signs.
  cases.push_back(
      {"CloseNotFoundNegativeValuesRegister",
       std::nullopt,
       keyEvent(3, -255, -16),
       {PC::FindLock, PC::AddLock, PC::LogEvent},
       {},
       {{PC::AddLock, newLock(-255, -16)}},
       {lookupMissLine(), notFoundLine("{5 key-1 3 -255 -16 1700000000 <nil> <nil>}"),
        handlerLine("info", "Logging close events for unknown lock. Adding lock now.")}});
  // RF id 0xFFFFFFFF is refused even though the serial -16 was accepted in the case before. The
  // sign is printed after the prefix, so -16 reads 0x-10. The RF id needs 64 bits here: it stays
  // the positive number 4294967295.
  cases.push_back(
      {"CloseNotFoundPlaceholderRf",
       std::nullopt,
       keyEvent(5, 0xFFFFFFFFLL, -16),
       {PC::FindLock, PC::LogEvent},
       {},
       {},
       {lookupMissLine(), notFoundLine("{5 key-1 5 4294967295 -16 1700000000 <nil> <nil>}"),
        handlerLine("info", "Logging close events for unknown lock. Adding lock now."),
        handlerLine("error",
                    "Could not add lock, invalid RF/serial. Serial=0x-10, RF=0xffffffff")}});

  // Failed operations.
  cases.push_back({"FailedFound",
                   platformLock(),
                   keyEvent(7),
                   {PC::FindLock, PC::UpdateLockState, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {{PC::UpdateLockState, stateChange("UNKNOWN")}},
                   {handlerLine("debug", "Lock [l1] in unknown state."), updateLastChangeLine()}});
  // A failed operation on an unknown lock is logged as a warning, where open and close use info.
  const LogLine failedUnknown = handlerLine(
      "warn", "Logging failed lock state change events for unknown lock. Adding lock now.");
  // An RF id of 0 also prevents registration. This handler writes no error line about it, unlike
  // open and close, so the warning is the last line expected.
  cases.push_back(
      {"FailedNotFoundRfZero",
       std::nullopt,
       keyEvent(8, 0, 17),
       {PC::FindLock, PC::LogEvent},
       {},
       {},
       {lookupMissLine(), notFoundLine("{5 key-1 8 0 17 1700000000 <nil> <nil>}"), failedUnknown}});
  // After a failed operation the lock is added like any other new one; its state is UNKNOWN from
  // the registration, so no state change follows.
  cases.push_back({"FailedNotFoundRegisters",
                   std::nullopt,
                   keyEvent(8),
                   {PC::FindLock, PC::AddLock, PC::LogEvent},
                   {},
                   {{PC::AddLock, newLock(4660, 17)}},
                   {lookupMissLine(), notFoundLine("{5 key-1 8 4660 17 1700000000 <nil> <nil>}"),
                    failedUnknown}});

  // Unauthorised operations.
  cases.push_back({"Unauthorized9Found",
                   platformLock(),
                   keyEvent(9),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {{PC::LogEvent, logRecord(9)}},
                   {updateLastChangeLine()}});
  // An unauthorised operation never registers the lock, even with a valid RF id and serial; it
  // leaves just the event-log record.
  cases.push_back(
      {"Unauthorized10NotFound",
       std::nullopt,
       keyEvent(10),
       {PC::FindLock, PC::LogEvent},
       {},
       {},
       {lookupMissLine(), notFoundLine("{5 key-1 10 4660 17 1700000000 <nil> <nil>}")}});

  // Commissioning.
  cases.push_back(
      {"Commission11Found",
       platformLock(),
       keyEvent(11, 4660, 17, here),
       {PC::FindLock, PC::UpdateLockState, PC::LogEvent, PC::UpdateLastChange},
       {{PC::UpdateLockState, "/orvanservice/lock/update/state/l1"}},
       {{PC::UpdateLockState, stateChange("", "COMMISSIONED", here)}},
       {handlerLine("debug", "Lock [l1] commissioned successfully."), updateLastChangeLine()}});
  // Type 12 shares its handler with type 11 but changes nothing on the lock, so commissionState is
  // sent for type 11 alone.
  cases.push_back({"Commission12Found",
                   platformLock(),
                   keyEvent(12),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {},
                   {updateLastChangeLine()}});
  // Commissioning does not register an unknown lock, unlike discovery, open, close and failed
  // operations.
  cases.push_back(
      {"Commission11NotFound",
       std::nullopt,
       keyEvent(11),
       {PC::FindLock, PC::LogEvent},
       {},
       {},
       {lookupMissLine(), notFoundLine("{5 key-1 11 4660 17 1700000000 <nil> <nil>}")}});

  // Comms failures.
  cases.push_back({"CommsFailureFoundWithSetting",
                   platformLock(),
                   keyEvent(22),
                   {PC::FindLock, PC::UpdateLockState, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {{PC::UpdateLockState, stateChange("UNKNOWN")}},
                   {handlerLine("debug", "Update lock [l1] in unknown state on comms error."),
                    updateLastChangeLine()},
                   true});
  // The setting has no effect without a lock: there is no state to update, and the handler adds no
  // lock either.
  cases.push_back({"CommsFailureNotFoundWithSetting",
                   std::nullopt,
                   keyEvent(22),
                   {PC::FindLock, PC::LogEvent},
                   {},
                   {},
                   {lookupMissLine(), notFoundLine("{5 key-1 22 4660 17 1700000000 <nil> <nil>}")},
                   true});
  // With the setting at its default of false the handler leaves the lock's state alone and logs
  // nothing.
  cases.push_back({"CommsFailureFoundWithoutSetting",
                   platformLock(),
                   keyEvent(22),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {},
                   {updateLastChangeLine()}});

  // Replacements.
  cases.push_back({"LatchReplacement",
                   platformLock(999, 17),
                   keyEvent(2),
                   {PC::FindLock, PC::FlagLatchReplacement, PC::UpdateLockState, PC::LogEvent,
                    PC::UpdateLastChange},
                   {{PC::FlagLatchReplacement, "/orvanservice/lock/flag/latch/replacement/l1"}},
                   {{PC::FlagLatchReplacement, logRecord(18, 4660, 17, {}, "NONE", "l1")},
                    {PC::UpdateLockState, stateChange("OPEN")},
                    {PC::LogEvent, logRecord(2, 4660, 17, {}, "USE_LOCK_SERIAL")}},
                   {handlerLine("info", "Lock [l1], possible latch replacement detected"),
                    handlerLine("debug", "Lock [l1] in open state."), updateLastChangeLine()}});
  // The RF id 4660 matches and the serial differs (99 stored, 17 in the event), so this is a lock
  // replacement. The flag is sent as notification 19 with no lock id in its body, and the event's
  // own record keeps the action NONE, unlike after a latch replacement.
  cases.push_back({"LockReplacement",
                   platformLock(4660, 99),
                   keyEvent(3),
                   {PC::FindLock, PC::FlagLockReplacement, PC::UpdateLockState, PC::LogEvent,
                    PC::UpdateLastChange},
                   {{PC::FlagLockReplacement, "/orvanservice/lock/flag/lock/replacement/l1"}},
                   {{PC::FlagLockReplacement, logRecord(19)}, {PC::LogEvent, logRecord(3)}},
                   {handlerLine("info", "Lock [l1], possible lock replacement detected"),
                    handlerLine("debug", "Lock [l1] in close state."), updateLastChangeLine()}});
  {
    // RF id and serial both match the event again, while a replacement serial is still stored.
    // That combination makes the pipeline ask the platform to clear the flag, before the event is
    // recorded and with the event's own type in the body.
    FakeLock flagged = platformLock();
    flagged.replacementSerialNo = 7;
    cases.push_back({"FlaggedBySerialIsCleared",
                     flagged,
                     keyEvent(13),
                     {PC::FindLock, PC::CheckReplacement, PC::LogEvent, PC::UpdateLastChange},
                     {{PC::CheckReplacement, "/orvanservice/lock/check/replacement/l1"}},
                     {{PC::CheckReplacement, logRecord(13)}, {PC::LogEvent, logRecord(13)}},
                     {handlerLine("info", "Lock [l1], previously flagged, we can clear it now"),
                      updateLastChangeLine()}});
    // Either replacement field is enough to count as flagged: here the RF id is 5 and the serial
    // 0, and the flag is still cleared.
    FakeLock flaggedRf = platformLock();
    flaggedRf.replacementRfId = 5;
    flaggedRf.replacementSerialNo = 0;
    cases.push_back({"FlaggedByRfIsCleared",
                     flaggedRf,
                     keyEvent(9),
                     {PC::FindLock, PC::CheckReplacement, PC::LogEvent, PC::UpdateLastChange},
                     {},
                     {{PC::CheckReplacement, logRecord(9)}},
                     {}});
    // A replacement serial of 0 means the same as none, so a matching lock costs no extra call.
    FakeLock unflagged = platformLock();
    unflagged.replacementSerialNo = 0;
    cases.push_back({"MatchingUnflaggedLock",
                     unflagged,
                     keyEvent(13),
                     {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                     {},
                     {},
                     {updateLastChangeLine()}});
  }
  // The lock is 1/2 and the event 4660/17. A replacement needs one value to match and the other to
  // differ; with both different no flag is sent.
  cases.push_back({"BothDifferNoReplacement",
                   platformLock(1, 2),
                   keyEvent(13),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {},
                   {updateLastChangeLine()},
                   false,
                   // The platform finds this lock by neither value; the answer is scripted.
                   [](FakePlatform& p) {
                     p.answerAlways(PC::FindLock,
                                    FakePlatform::reply(200, 200, platformLock(1, 2).toJson()));
                   }});
  // RF id 4660 matches and serial 99 differs from 0, which would look like a lock replacement. An
  // invalid serial in the event must not flag a good lock, so the check is skipped first.
  cases.push_back({"InvalidSerialSkipsTheCheck",
                   platformLock(4660, 99),
                   keyEvent(13, 4660, 0),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {},
                   {updateLastChangeLine()}});
  // The same guard for the RF id: the stored value equals the event's and the serials 99 and 17
  // differ, yet no lock replacement is flagged.
  cases.push_back({"InvalidRfSkipsTheCheck",
                   platformLock(0xFFFFFFFFLL, 99),
                   keyEvent(13, 0xFFFFFFFFLL, 17),
                   {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                   {},
                   {},
                   {updateLastChangeLine()}});
  // RF ids 999 and 4660 with the same serial would be a latch replacement for other types. Types
  // 18 and 19 are the notification numbers the two flags are sent with, so an event of that type
  // must not raise a flag again.
  for (dto::EventType type : {18, 19}) {
    cases.push_back({"Type" + std::to_string(type) + "SkipsTheCheck",
                     platformLock(999, 17),
                     keyEvent(type),
                     {PC::FindLock, PC::LogEvent, PC::UpdateLastChange},
                     {},
                     {{PC::LogEvent, logRecord(type)}},
                     {updateLastChangeLine()}});
  }

  // Lookups that fail or find an empty lock.
  cases.push_back(
      {"LookupFailsAndTheHandlerAddsTheLock",
       std::nullopt,
       keyEvent(2),
       {PC::FindLock, PC::AddLock, PC::LogEvent},
       {},
       {{PC::LogEvent, logRecord(2)}},
       {logLine("error", "orvan-service", ""),  // message checked by prefix below
        notFoundLine("{5 key-1 2 4660 17 1700000000 <nil> <nil>}"),
        handlerLine("info", "Logging open events for unknown lock. Adding lock now.")},
       false,
       [](FakePlatform& p) { p.answerAlways(PC::FindLock, FakePlatform::rawBody(500, "oops")); }});
  // A "result" of null still decodes to a lock, one with default values, so the pipeline takes the
  // path for a found lock. Its id is empty, which is why both paths have nothing where l1 would
  // stand and no AddLock is expected.
  cases.push_back(
      {"NullLookupResultIsAnEmptyLockFound",
       std::nullopt,
       keyEvent(2),
       {PC::FindLock, PC::UpdateLockState, PC::LogEvent, PC::UpdateLastChange},
       {{PC::UpdateLockState, "/orvanservice/lock/update/state/"},
        {PC::UpdateLastChange, "/orvanservice/lock/update/lastchange/?lastUpdated=1700000000"}},
       {},
       {handlerLine("debug", "Lock [] in open state."), updateLastChangeLine()},
       false,
       [](FakePlatform& p) {
         p.answerAlways(PC::FindLock, FakePlatform::reply(200, 404, nullptr));
         p.answerAlways(PC::UpdateLastChange, FakePlatform::reply(200, 404, nullptr));
       }});
  return cases;
}

// Each case gets a fresh platform and pipeline, so no stored lock or scripted answer leaks into
// the next one. The checks are EXPECT, not ASSERT, so a failing case does not hide those after it.
TEST(OrvanHandlerPipeline, EachEventTypeReachesThePlatformAsItShould) {
  for (const PipelineCase& c : pipelineCases()) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakePlatform platform;
    // Without a lock here the platform's lookup finds nothing, which is how the not-found cases
    // come about.
    if (c.lock) platform.putLock(*c.lock);
    if (c.setup) c.setup(platform);
    auto pool = testsupport::makePool(platform.url());
    OrvanService service(*pool);
    // The pipeline keeps references to config and service, so both are declared before it and
    // destroyed after it.
    HandlerConfig config{c.updateCommsError};
    OrvanHandler pipeline(NewHandlerTable(), config, service);

    const bool recorded = pipeline.HandleEvent(c.event);

    // Holds for every case because none of them scripts the answer to LogEvent; lookups that fail
    // do not affect the result.
    EXPECT_TRUE(recorded);
    EXPECT_THAT(callNames(platform.calls()), ElementsAreArray(callNames(c.calls)));
    // Walks the requests received rather than the expectations, which is enough because the call
    // list above already proves that each expected call was made.
    for (const fakes::PlatformRequest& request : platform.received()) {
      const auto target = c.targets.find(request.call);
      if (target != c.targets.end()) {
        EXPECT_EQ(request.request.target, target->second) << fakes::callName(request.call);
      }
      const auto body = c.bodies.find(request.call);
      if (body != c.bodies.end()) {
        EXPECT_EQ(request.json(), body->second) << fakes::callName(request.call);
      }
    }
    // Leaves the rest of the loop body, so a check that should run for all cases has to stand
    // above this line.
    if (c.logs.empty()) continue;
    auto lines = logs.lines();
    // The client's own failure record is checked by its prefix only.
    for (std::size_t i = 0; i < lines.size() && i < c.logs.size(); ++i) {
      // An expected orvan-service line with an empty message stands for "any text after this
      // prefix". Clearing the logged message makes the two equal; a message with another beginning
      // stays as it is and fails the comparison below.
      if (c.logs[i].module == "orvan-service" && c.logs[i].message.empty() &&
          lines[i].message.starts_with("Could not unmarshal Orvan lock result. [")) {
        lines[i].message.clear();
      }
    }
    EXPECT_THAT(lines, ElementsAreArray(c.logs));
  }
}

// The result depends on the event-log call alone. It is false when the platform gives no answer,
// and also when it answers without a result.
TEST(OrvanHandlerPipeline, TellsWhetherThePlatformTookTheEventLogRecord) {
  LogCapture logs;
  FakePlatform platform;
  platform.putLock(platformLock());
  auto pool = testsupport::makePool(platform.url());
  OrvanService service(*pool);
  HandlerConfig config;
  OrvanHandler pipeline(NewHandlerTable(), config, service);

  EXPECT_TRUE(pipeline.HandleEvent(keyEvent(2)));
  // Scripted for one call, so the next event needs its own scripted answer.
  platform.answerOnce(PC::LogEvent, FakePlatform::noAnswer());
  EXPECT_FALSE(pipeline.HandleEvent(keyEvent(2)));
  platform.answerOnce(PC::LogEvent, FakePlatform::replyWithoutResult(200, 201));
  EXPECT_FALSE(pipeline.HandleEvent(keyEvent(2)));
  // A failed log record stops nothing: the last change is still updated.
  EXPECT_EQ(platform.count(PC::UpdateLastChange), 3u);
}

// Calls the handler on a context directly, with an empty table, because HandleEvent does not hand
// out its context. The lock returned by AddLock must end up in the context, with the id the
// platform gave it.
TEST(OrvanHandlerPipeline, ARegisteredLockBecomesTheContextsLock) {
  LogCapture logs;
  FakePlatform platform;
  platform.setNextLockId("new-lock");
  auto pool = testsupport::makePool(platform.url());
  OrvanService service(*pool);
  HandlerConfig config;
  OrvanHandler pipeline(HandlerTable{}, config, service);

  auto context = pipeline.NewContext(keyEvent(1));
  HandleLockDiscovery(*context);
  ASSERT_NE(context->GetLock(), nullptr);
  EXPECT_EQ(context->GetLock()->LockID, "new-lock");
  EXPECT_EQ(context->GetLock()->State, "UNKNOWN");

  // The platform refuses the lock: the context keeps none.
  platform.answerOnce(PC::AddLock, FakePlatform::rawBody(500, "no"));
  auto refused = pipeline.NewContext(keyEvent(1));
  HandleLockDiscovery(*refused);
  EXPECT_EQ(refused->GetLock(), nullptr);
}

// A failed step must not stop the later ones: the lookup fails, the open handler still tries to
// add the lock, and the record is still attempted. No last-change line is expected since no lock
// was found.
TEST(OrvanHandlerPipeline, PlatformDownStillRunsEveryStep) {
  LogCapture logs;
  FakePlatform platform;
  // Read before the stop, so that the pool points to an address where the platform no longer
  // answers.
  const std::string url = platform.url();
  platform.stop();
  auto pool = testsupport::makePool(url);
  OrvanService service(*pool);
  HandlerConfig config;
  OrvanHandler pipeline(NewHandlerTable(), config, service);

  EXPECT_FALSE(pipeline.HandleEvent(keyEvent(2)));
  std::vector<std::string> messages;
  // Cut to 40 characters because the rest of a failure message depends on the connection error.
  // The expected texts below are cut at the same length.
  for (const LogLine& line : logs.lines()) messages.push_back(line.message.substr(0, 40));
  EXPECT_THAT(messages, ElementsAre("Could not unmarshal Orvan lock result. [",
                                    "Could not find lock for event. [{5 key-1",
                                    "Logging open events for unknown lock. Ad",
                                    "Could not unmarshal Orvan lock service r",
                                    "Could not unmarshal Orvan log service re"));
}

// ---- The context and the table ----------------------------------------------------------------

// A context whose configuration value is whatever the test gives it.
class ConfigContext : public IOrvanContext {
 public:
  // Starts with a lock of id l1, so a handler that finds the setting on has something to update.
  ConfigContext(IOrvanHandler& handler, std::any config)
      : handler_(handler), config_(std::move(config)), lock_(std::make_shared<orvan::Lock>()) {
    lock_->LockID = "l1";
  }
  bool Discard() const override { return false; }
  std::any GetConfig() const override { return config_; }
  dto::Event GetEvent() const override { return keyEvent(22); }
  std::shared_ptr<orvan::Lock> GetLock() const override { return lock_; }
  IOrvanHandler& Handler() const override { return handler_; }
  void Post() override {}
  void Pre() override {}
  void Process() override {}
  void SetLock(std::shared_ptr<orvan::Lock> lock) override { lock_ = std::move(lock); }
  void UpdateEvent(const dto::Event&) override {}

 private:
  IOrvanHandler& handler_;
  std::any config_;
  std::shared_ptr<orvan::Lock> lock_;
};

// The handler gets its configuration as a std::any, so it must cope with a wrong type, a null
// pointer and an empty value. Each of these counts as the setting being off and must not throw.
TEST(CommsFailureOperation, NeedsAHandlerConfigWithTheSettingOn) {
  LogCapture logs(logging::Level::Info);
  const HandlerConfig on{true};
  const HandlerConfig off{false};
  struct ConfigCase {
    std::string name;
    std::any config;
    bool updates;
  };
  // &on has the type const HandlerConfig*, since on is const. std::any matches the exact type, so
  // a pointer to a non-const HandlerConfig would be taken for something else.
  const std::vector<ConfigCase> cases = {
      {"SettingOn", &on, true},
      {"SettingOff", &off, false},
      {"NotAHandlerConfig", std::string("update"), false},
      {"NullHandlerConfig", static_cast<const HandlerConfig*>(nullptr), false},
      {"Nothing", std::any(), false},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One mock per case: its expectation is verified when it is destroyed at the end of the
    // iteration, within the trace of that case.
    MockOrvanHandler handler;
    EXPECT_CALL(handler, UpdateLockState(::testing::_)).Times(c.updates ? 1 : 0);
    ConfigContext context(handler, c.config);
    CommsFailureOperation(context);
  }
}

// A new context has no lock until the pipeline or a handler sets one, and creating it sends
// nothing to the platform.
TEST(HandlerContext, StartsFromTheEventAndKeepsTheOriginal) {
  LogCapture logs;
  FakePlatform platform;
  auto pool = testsupport::makePool(platform.url());
  OrvanService service(*pool);
  HandlerConfig config{true};
  OrvanHandler pipeline(HandlerTable{}, config, service);

  auto context = pipeline.NewContext(keyEvent(4));
  EXPECT_FALSE(context->Discard());
  EXPECT_EQ(context->GetLock(), nullptr);
  EXPECT_EQ(&context->Handler(), &pipeline);
  EXPECT_EQ(context->GetEvent().Type, 4);
  const std::any value = context->GetConfig();
  const auto* held = std::any_cast<const HandlerConfig*>(&value);
  ASSERT_NE(held, nullptr);
  // Compares addresses: the context must hand on the pipeline's own configuration, not a copy.
  EXPECT_EQ(*held, &config);
  context->UpdateEvent(keyEvent(9));
  EXPECT_EQ(context->GetEvent().Type, 9);
  EXPECT_TRUE(platform.received().empty());
}

// Equal sizes plus a lookup of each expected type prove that the table has no further entries, so
// any other type runs no handler.
TEST(HandlerTable, HoldsThirteenTypes) {
  using Fn = void (*)(IOrvanContext&);
  const std::map<dto::EventType, Fn> expected = {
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
  const HandlerTable table = NewHandlerTable();
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& [type, fn] : expected) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(table.contains(type));
    // target returns null unless the std::function holds exactly this function pointer type.
    // Wrapping a handler in a lambda would fail the test even if it behaved the same.
    const Fn* target = table.at(type).target<Fn>();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(*target, fn);
  }
}

}  // namespace
}  // namespace handler
