#include "wendal/handler/orvan_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "wendal/handler/test_support.h"

namespace handler {
namespace {

using fakes::FakePlatform;
using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::LogCapture;

orvan::Lock sampleLock() {
  orvan::Lock lock;
  lock.LockID = "l1";
  lock.RFID = 4660;
  lock.Serial = 17;
  lock.Description = "door";
  lock.Longitude = 18.5f;
  lock.Latitude = -33.25f;
  lock.State = "OPEN";
  lock.CommissionState = "DISCOVERED";
  lock.CommsInterface = "BT";
  return lock;
}
constexpr std::string_view kLockJson =
    R"({"lockId":"l1","rfId":4660,"serialNo":17,"description":"door","longitude":18.5,)"
    R"("latitude":-33.25,"state":"OPEN","commissionState":"DISCOVERED","type":0,)"
    R"("commsInterface":"BT","replacementRfId":null,"replacementSerialNo":null})";

orvan::Event sampleEvent() {
  orvan::Event event;
  event.KeyID = "key-1";
  event.LockSerialNo = 17;
  event.RFID = 4660;
  event.Time = 1700000000;
  event.NotificationID = 2;
  event.LogAction = "NONE";
  return event;
}
constexpr std::string_view kEventJson =
    R"({"logId":null,"keyId":"key-1","keySerialNo":0,"lockId":null,"lockSerialNo":17,)"
    R"("lockRfId":4660,"loggedTime":1700000000,"notificationId":2,"longitude":0,"latitude":0,)"
    R"("logAction":"NONE"})";

orvan::LockState sampleState(std::string lockId) {
  orvan::LockState state;
  state.LockID = std::move(lockId);
  state.TimeUpdated = 1700000000;
  state.Latitude = 1.5f;
  state.Longitude = 2.5f;
  state.State = "OPEN";
  state.KeyID = "key-1";
  return state;
}
constexpr std::string_view kStateJson =
    R"({"timeUpdated":1700000000,"latitude":1.5,"longitude":2.5,"commissionState":"",)"
    R"("state":"OPEN","keyId":"key-1"})";

// What one call gave: success, and the lookup's error.
struct Outcome {
  bool ok = false;
  std::optional<std::string> error;
};

enum class ResultKind { Lock, Event, Boolean, Integer };

// One member of the client as the tables drive it.
struct Operation {
  std::string name;
  PlatformCall call;
  std::function<Outcome(IOrvanService&)> run;
  ResultKind kind;
  std::string envelopeText;  // the failure texts without their "[%v]"
  std::string resultText;
};

Outcome flag(bool ok) {
  return Outcome{ok, std::nullopt};
}

std::vector<Operation> operations() {
  return {
      {"FindLockByRFOrSerial", PlatformCall::FindLock,
       [](IOrvanService& s) {
         LockLookup found = s.FindLockByRFOrSerial(4660, 17);
         EXPECT_EQ(found.lock == nullptr, found.error.has_value());
         return Outcome{found.lock != nullptr, found.error};
       },
       ResultKind::Lock, "Could not unmarshal Orvan lock result.",
       "Could not unmarshal Orvan lock itself."},
      {"AddLock", PlatformCall::AddLock,
       [](IOrvanService& s) { return flag(s.AddLock(sampleLock(), "key-1") != nullptr); },
       ResultKind::Lock, "Could not unmarshal Orvan lock service result.",
       "Could not unmarshal Orvan lock itself."},
      {"LogEvent", PlatformCall::LogEvent,
       [](IOrvanService& s) { return flag(s.LogEvent(sampleEvent())); }, ResultKind::Event,
       "Could not unmarshal Orvan log service result.", "Could not unmarshal Orvan event itself."},
      {"UpdateLockState", PlatformCall::UpdateLockState,
       [](IOrvanService& s) { return flag(s.UpdateLockState(sampleState("l1"))); },
       ResultKind::Boolean, "Could not unmarshal Orvan lock state service result.",
       "Could not unmarshal Orvan lock state result itself."},
      {"UpdateLocation", PlatformCall::UpdateLocation,
       [](IOrvanService& s) { return flag(s.UpdateLocation(sampleLock(), 1700000000)); },
       ResultKind::Lock, "Could not unmarshal Orvan lock position service result.",
       "Could not unmarshal Orvan lock position result itself."},
      {"UpdateLastChange", PlatformCall::UpdateLastChange,
       [](IOrvanService& s) { return flag(s.UpdateLastChange("l1", 1700000000)); },
       ResultKind::Integer, "Could not unmarshal Orvan last change update service result.",
       "Could not unmarshal Orvan last change update result itself."},
      {"PossibleLatchReplacement", PlatformCall::FlagLatchReplacement,
       [](IOrvanService& s) { return flag(s.PossibleLatchReplacement("l1", sampleEvent())); },
       ResultKind::Event, "Could not unmarshal Orvan latch replacement service result.",
       "Could not unmarshal Orvan latch replacement result itself."},
      {"PossibleLockReplacement", PlatformCall::FlagLockReplacement,
       [](IOrvanService& s) { return flag(s.PossibleLockReplacement("l1", sampleEvent())); },
       ResultKind::Event, "Could not unmarshal Orvan lock replacement service result.",
       "Could not unmarshal Orvan lock replacement result itself."},
      {"CheckReplacement", PlatformCall::CheckReplacement,
       [](IOrvanService& s) { return flag(s.CheckReplacement("l1", sampleEvent())); },
       ResultKind::Event, "Could not unmarshal Orvan lock replacement service result.",
       "Could not unmarshal Orvan lock replacement result itself."},
  };
}

nlohmann::json goodResult(ResultKind kind) {
  switch (kind) {
    case ResultKind::Lock:
      return nlohmann::json::parse(kLockJson);
    case ResultKind::Event:
      return nlohmann::json::parse(kEventJson);
    case ResultKind::Boolean:
      return true;
    case ResultKind::Integer:
      return 1700000000;
  }
  return nullptr;
}

enum class Expect { Success, EnvelopeFailure, ResultFailure };

// One way the platform may answer, and what each kind of result makes of it.
struct AnswerRow {
  std::string name;
  std::function<fakes::Answer(ResultKind)> answer;
  std::function<Expect(ResultKind)> expect;
};

std::function<Expect(ResultKind)> always(Expect expect) {
  return [expect](ResultKind) { return expect; };
}

std::function<fakes::Answer(ResultKind)> fixed(fakes::Answer answer) {
  return [answer](ResultKind) { return answer; };
}

std::vector<AnswerRow> answerRows() {
  return {
      {"ProperResult", [](ResultKind k) { return FakePlatform::reply(200, 200, goodResult(k)); },
       always(Expect::Success)},
      // Neither the status nor rc counts; an object is a lock or an event but no boolean or
      // number.
      {"Status500Rc500EmptyObject",
       fixed(FakePlatform::reply(500, 500, nlohmann::json::object(), "ERR")),
       [](ResultKind k) {
         return k == ResultKind::Boolean || k == ResultKind::Integer ? Expect::ResultFailure
                                                                     : Expect::Success;
       }},
      {"Status404WithResult",
       [](ResultKind k) { return FakePlatform::reply(404, 404, goodResult(k)); },
       always(Expect::Success)},
      {"ResultNull", fixed(FakePlatform::reply(200, 200, nullptr)), always(Expect::Success)},
      {"ResultMissing", fixed(FakePlatform::replyWithoutResult(200, 200)),
       always(Expect::ResultFailure)},
      // The lock decoder takes any value; an event, a boolean and a number do not take a string.
      {"ResultString", fixed(FakePlatform::reply(200, 200, "text")),
       [](ResultKind k) {
         return k == ResultKind::Lock ? Expect::Success : Expect::ResultFailure;
       }},
      {"ResultFalse", fixed(FakePlatform::reply(200, 200, false)),
       [](ResultKind k) {
         return k == ResultKind::Lock || k == ResultKind::Boolean ? Expect::Success
                                                                  : Expect::ResultFailure;
       }},
      {"BodyNull", fixed(FakePlatform::rawBody(200, "null")), always(Expect::ResultFailure)},
      {"NotJson", fixed(FakePlatform::rawBody(502, "<html>Bad Gateway</html>")),
       always(Expect::EnvelopeFailure)},
      {"EmptyBody", fixed(FakePlatform::rawBody(200, "")), always(Expect::EnvelopeFailure)},
      {"Truncated", fixed(FakePlatform::rawBody(200, R"({"rc":200,"result":{"lockId":"l)")),
       always(Expect::EnvelopeFailure)},
      {"RcAsText", fixed(FakePlatform::rawBody(200, R"({"rc":"200","result":{}})")),
       always(Expect::EnvelopeFailure)},
      {"SrcAsNumber", fixed(FakePlatform::rawBody(200, R"({"rc":200,"src":5,"result":{}})")),
       always(Expect::EnvelopeFailure)},
      {"BodyArray", fixed(FakePlatform::rawBody(200, "[1,2]")), always(Expect::EnvelopeFailure)},
      {"HugeNonJson", fixed(FakePlatform::rawBody(200, std::string(3 << 20, 'x'))),
       always(Expect::EnvelopeFailure)},
      {"DeeplyNested", fixed(FakePlatform::rawBody(200, std::string(200000, '['))),
       always(Expect::EnvelopeFailure)},
      {"CutOffMidBody",
       fixed(fakes::Answer::cutBody(200, FakePlatform::envelope(200, true).dump(), 12)),
       always(Expect::EnvelopeFailure)},
      {"NoAnswer", fixed(FakePlatform::noAnswer()), always(Expect::EnvelopeFailure)},
  };
}

// The text between the first "[" and the closing "]" of a failure message.
std::string bracketed(const std::string& message) {
  const auto open = message.find(" [");
  if (open == std::string::npos || message.back() != ']') return {};
  return message.substr(open + 2, message.size() - open - 3);
}

class OrvanServiceTest : public ::testing::Test {
 protected:
  LogCapture logs;  // first: set up before the pool's workers start
  FakePlatform platform;
  std::shared_ptr<strell::HttpServicePool> pool = testsupport::makePool(platform.url());
  OrvanService service{*pool};
};

TEST_F(OrvanServiceTest, EveryAnswerGivesItsResultAndAtMostOneLogRecord) {
  for (const AnswerRow& row : answerRows()) {
    for (const Operation& op : operations()) {
      SCOPED_TRACE(row.name + " / " + op.name);
      logs.clear();
      platform.clearReceived();
      platform.answerAlways(op.call, row.answer(op.kind));

      const Outcome outcome = op.run(service);
      platform.clearAllAnswers();

      EXPECT_EQ(platform.count(op.call), 1u);
      EXPECT_EQ(platform.received().size(), 1u);
      const Expect expected = row.expect(op.kind);
      const auto lines = logs.lines();
      if (expected == Expect::Success) {
        EXPECT_TRUE(outcome.ok);
        EXPECT_FALSE(outcome.error.has_value());
        EXPECT_THAT(lines, IsEmpty());
        continue;
      }
      EXPECT_FALSE(outcome.ok);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, "error");
      EXPECT_EQ(lines[0].module, "orvan-service");
      EXPECT_EQ(lines[0].record.size(), 4u) << lines[0].record.dump();  // level module time message
      const std::string& text =
          expected == Expect::EnvelopeFailure ? op.envelopeText : op.resultText;
      EXPECT_TRUE(lines[0].message.starts_with(text + " [")) << lines[0].message;
      const std::string reason = bracketed(lines[0].message);
      EXPECT_FALSE(reason.empty()) << lines[0].message;
      if (op.call == PlatformCall::FindLock) {
        EXPECT_EQ(outcome.error, reason);
      }
    }
  }
}

// The request each member puts on the wire.
struct WireCase {
  std::string name;
  std::function<void(IOrvanService&)> run;
  PlatformCall call;
  std::string method;
  std::string target;
  std::string body;
};

TEST_F(OrvanServiceTest, EveryMemberSendsItsRequest) {
  const std::vector<WireCase> cases = {
      {"LookupWithNegativeRf", [](IOrvanService& s) { s.FindLockByRFOrSerial(-5, 7); },
       PlatformCall::FindLock, "GET",
       "/orvanservice/lock/find/by/rf/or/serial?lockRfId=-5&lockSerialNo=7", ""},
      {"LookupWithExtremes",
       [](IOrvanService& s) {
         s.FindLockByRFOrSerial(std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
       },
       PlatformCall::FindLock, "GET",
       "/orvanservice/lock/find/by/rf/or/serial?lockRfId=-9223372036854775808&lockSerialNo="
       "2147483647",
       ""},
      {"AddLockPlainKeyId", [](IOrvanService& s) { s.AddLock(sampleLock(), "Key-01_a.b~c"); },
       PlatformCall::AddLock, "POST", "/orvanservice/lock?keyId=Key-01_a.b~c",
       std::string(kLockJson)},
      {"AddLockKeyIdWithAmpersandAndBlank",
       [](IOrvanService& s) { s.AddLock(sampleLock(), "k 1&admin=true#x"); }, PlatformCall::AddLock,
       "POST", "/orvanservice/lock?keyId=k+1%26admin%3Dtrue%23x", std::string(kLockJson)},
      {"LogEvent", [](IOrvanService& s) { s.LogEvent(sampleEvent()); }, PlatformCall::LogEvent,
       "POST", "/orvanservice/elstaticlock", std::string(kEventJson)},
      {"UpdateLockStateIdInPath",
       [](IOrvanService& s) { s.UpdateLockState(sampleState("lock/1?x")); },
       PlatformCall::UpdateLockState, "PUT", "/orvanservice/lock/update/state/lock%2F1%3Fx",
       std::string(kStateJson)},
      {"UpdateLocation", [](IOrvanService& s) { s.UpdateLocation(sampleLock(), -20); },
       PlatformCall::UpdateLocation, "PUT", "/orvanservice/lock/update/location?lastUpdated=-20",
       std::string(kLockJson)},
      {"UpdateLastChangeWithoutBody",
       [](IOrvanService& s) { s.UpdateLastChange("l 1", 1700000000); },
       PlatformCall::UpdateLastChange, "PUT",
       "/orvanservice/lock/update/lastchange/l%201?lastUpdated=1700000000", ""},
      {"PossibleLatchReplacement",
       [](IOrvanService& s) { s.PossibleLatchReplacement("l1", sampleEvent()); },
       PlatformCall::FlagLatchReplacement, "PUT", "/orvanservice/lock/flag/latch/replacement/l1",
       std::string(kEventJson)},
      {"PossibleLockReplacement",
       [](IOrvanService& s) { s.PossibleLockReplacement("l#1", sampleEvent()); },
       PlatformCall::FlagLockReplacement, "PUT", "/orvanservice/lock/flag/lock/replacement/l%231",
       std::string(kEventJson)},
      {"CheckReplacement", [](IOrvanService& s) { s.CheckReplacement("l1", sampleEvent()); },
       PlatformCall::CheckReplacement, "PUT", "/orvanservice/lock/check/replacement/l1",
       std::string(kEventJson)},
  };
  const std::string authorization = "Basic c3ZjLXVzZXI6c3ZjLXBhc3M=";  // svc-user:svc-pass
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform.clearReceived();
    c.run(service);
    const auto received = platform.received();
    ASSERT_EQ(received.size(), 1u);
    const fakes::RecordedRequest& request = received[0].request;
    EXPECT_EQ(received[0].call, c.call);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, c.body);
    EXPECT_THAT(request.headerValues("Accept"), ElementsAre("application/json"));
    EXPECT_THAT(request.headerValues("Content-Type"), ElementsAre("application/json"));
    EXPECT_THAT(request.headerValues("Authorization"), ElementsAre(authorization));
    for (const auto& [name, count] : received[0].queryNameCount) {
      EXPECT_EQ(count, 1u) << name;
    }
  }
}

TEST_F(OrvanServiceTest, EscapedValuesArriveWhole) {
  service.AddLock(sampleLock(), "k 1&admin=true#x");
  service.UpdateLastChange("a/../b?c", 1);
  const auto received = platform.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].queryValue("keyId"), "k 1&admin=true#x");
  EXPECT_EQ(received[0].query.size(), 1u);
  EXPECT_EQ(received[1].call, PlatformCall::UpdateLastChange);
  EXPECT_EQ(received[1].pathValue, "a/../b?c");
}

TEST_F(OrvanServiceTest, LookupReadsTheLockAndANullResultAsAnEmptyLock) {
  platform.answerOnce(PlatformCall::FindLock,
                      FakePlatform::reply(200, 200, nlohmann::json::parse(kLockJson)));
  LockLookup found = service.FindLockByRFOrSerial(4660, 17);
  ASSERT_NE(found.lock, nullptr);
  EXPECT_EQ(json::encode(*found.lock).text, kLockJson);

  platform.answerOnce(PlatformCall::FindLock, FakePlatform::reply(500, 404, nullptr));
  found = service.FindLockByRFOrSerial(1, 2);
  ASSERT_NE(found.lock, nullptr);
  EXPECT_FALSE(found.error.has_value());
  EXPECT_EQ(found.lock->LockID, "");
  EXPECT_EQ(found.lock->RFID, 0);
  EXPECT_EQ(found.lock->Serial, 0);
  EXPECT_FALSE(found.lock->Longitude.has_value());
}

TEST_F(OrvanServiceTest, AddLockReturnsTheStoredLock) {
  platform.setNextLockId("lock-77");
  const std::shared_ptr<orvan::Lock> added = service.AddLock(sampleLock(), "key-1");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->LockID, "lock-77");
  EXPECT_EQ(added->RFID, 4660);
  ASSERT_TRUE(platform.lock("lock-77").has_value());
}

TEST_F(OrvanServiceTest, UpdateLockStateIgnoresTheResultValue) {
  platform.answerOnce(PlatformCall::UpdateLockState, FakePlatform::reply(200, 500, false));
  EXPECT_TRUE(service.UpdateLockState(sampleState("l1")));
}

TEST_F(OrvanServiceTest, UnsendableRecordsAreLoggedAndNothingIsSent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  orvan::Lock badLock = sampleLock();
  badLock.Latitude = nan;
  orvan::Event badEvent = sampleEvent();
  badEvent.Longitude = inf;
  orvan::LockState badState = sampleState("l1");
  badState.Latitude = nan;

  struct EncodingCase {
    std::string name;
    std::function<bool()> run;
    std::string text;
  };
  const std::vector<EncodingCase> cases = {
      {"AddLock", [&] { return service.AddLock(badLock, "k") != nullptr; },
       "Could not marshal Orvan lock."},
      {"LogEvent", [&] { return service.LogEvent(badEvent); }, "Could not marshal Orvan event."},
      {"UpdateLockState", [&] { return service.UpdateLockState(badState); },
       "Could not marshal Orvan lock state change."},
      {"UpdateLocation", [&] { return service.UpdateLocation(badLock, 1); },
       "Could not marshal Orvan lock position change."},
      {"PossibleLatchReplacement", [&] { return service.PossibleLatchReplacement("l1", badEvent); },
       "Could not marshal Orvan event for latch replacement update."},
      {"PossibleLockReplacement", [&] { return service.PossibleLockReplacement("l1", badEvent); },
       "Could not marshal Orvan event for lock replacement update."},
      {"CheckReplacement", [&] { return service.CheckReplacement("l1", badEvent); },
       "Could not marshal Orvan event for lock replacement update."},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    EXPECT_FALSE(c.run());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].module, "orvan-service");
    EXPECT_TRUE(lines[0].message.starts_with(c.text + " [")) << lines[0].message;
    EXPECT_FALSE(bracketed(lines[0].message).empty());
  }
  EXPECT_THAT(platform.received(), IsEmpty());
}

TEST_F(OrvanServiceTest, MembersThePlatformDoesNotOfferSendNothing) {
  LockLookup byRf = service.FindLockByRF(4660);
  LockLookup bySerial = service.FindLockBySerial(17);
  EXPECT_EQ(byRf.lock, nullptr);
  EXPECT_EQ(byRf.error, "not implemented");
  EXPECT_EQ(bySerial.lock, nullptr);
  EXPECT_EQ(bySerial.error, "not implemented");
  EXPECT_FALSE(service.UpdatePosition(sampleLock(), 1.0f, 2.0f));
  EXPECT_THAT(platform.received(), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(OrvanServiceTest, TheServicePoolAuthorisesItsCalls) {
  platform.requireBasicAuth(std::string(testsupport::kPoolUser),
                            std::string(testsupport::kPoolPassword));
  fakes::FakeLock lock;
  lock.lockId = "l9";
  lock.rfId = 4660;
  lock.serialNo = 17;
  platform.putLock(lock);
  LockLookup found = service.FindLockByRFOrSerial(4660, 0);
  ASSERT_NE(found.lock, nullptr);
  EXPECT_EQ(found.lock->LockID, "l9");

  // Refused credentials: the pool renews its login twice, then hands over the 401.
  platform.requireBasicAuth("svc-user", "other");
  platform.clearReceived();
  found = service.FindLockByRFOrSerial(4660, 0);
  EXPECT_EQ(found.lock, nullptr);
  EXPECT_EQ(platform.count(PlatformCall::FindLock), 3u);
}

// The pool's own codes: no request can be built (513), the platform cannot be reached (514).
TEST(OrvanServiceWithoutPlatform, PoolFailuresAreEnvelopeFailures) {
  LogCapture logs;
  auto malformed = testsupport::makePool(std::string(testsupport::kMalformedUrl));
  FakePlatform stopped;
  const std::string stoppedUrl = stopped.url();
  stopped.stop();
  auto unreachable = testsupport::makePool(stoppedUrl);

  for (auto* pool : {malformed.get(), unreachable.get()}) {
    OrvanService service(*pool);
    for (const Operation& op : operations()) {
      SCOPED_TRACE(pool->Settings.URL + " / " + op.name);
      logs.clear();
      const Outcome outcome = op.run(service);
      EXPECT_FALSE(outcome.ok);
      const auto lines = logs.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].module, "orvan-service");
      EXPECT_TRUE(lines[0].message.starts_with(op.envelopeText + " [")) << lines[0].message;
    }
  }
  EXPECT_THAT(stopped.received(), IsEmpty());
}

}  // namespace
}  // namespace handler
