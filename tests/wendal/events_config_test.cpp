// End to end: keys upload their events and sync their configuration with the real vorl-wendal,
// which relays them to the fake platform.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_platform.h"
#include "tests/wendal/test_tokens.h"
#include "tests/wendal/wendal_fixture.h"

namespace wendal_test {
namespace {

using fakes::callNames;
using fakes::FakePlatform;
using fakes::lockAt;
using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kEventsPath = "/wendal/api/v1/events";
constexpr const char* kConfigPath = "/wendal/api/v1/config";

// The key is already validated and has a user, so the tests vary only what a sync reports or
// changes: the software version and the ACL flag.
fakes::FakeKey platformKey(std::string keyId, std::string swVersion, bool allowACL) {
  fakes::FakeKey key;
  key.keyId = std::move(keyId);
  key.userId = "user-1";
  key.validated = true;
  key.swVersion = std::move(swVersion);
  key.allowACL = allowACL;
  return key;
}

// A session token without the "keyId" claim, signed with the service's secret.
std::string tokenWithoutKeyId() {
  // The claims are built in full with an hour left to run and then lose one entry, so a refusal
  // can come only from the missing claim and not from expiry or the signature.
  nlohmann::json claims = sessionClaims("unused", nowSeconds() + 3600);
  claims.erase("keyId");
  return makeJwt(claims);
}

// Adds to the shared fixture a count of error records by exact module and message. A count, unlike
// a yes or no, lets the tests also notice a message that is logged twice.
class EventsConfigTest : public WendalTest {
 protected:
  // Records of standard error with this module and message.
  std::size_t errorRecordCount(const std::string& module, const std::string& message) const {
    std::size_t count = 0;
    for (const auto& record : wendal.errorRecords()) {
      // The defaults make a record that lacks one of these fields simply not match, where a direct
      // lookup could end the test.
      if (record.value("module", "") == module && record.value("message", "") == message &&
          record.value("level", "") == "error") {
        ++count;
      }
    }
    return count;
  }
};

TEST_F(EventsConfigTest, UploadRunsEachEventThroughThePlatformAndNotifies) {
  // The lock carries the radio id 100 and serial 200 that the events with ids 7 and 9 name. The
  // middle event names 1 and 2, for which no lock exists, so it is logged but updates nothing.
  platform.putLock(lockAt("lock-a", 100, 200));
  config.logStateEvents = true;
  ASSERT_NO_FATAL_FAILURE(startWendal());

  const auto answer =
      wendal.postJson(kEventsPath,
                      R"([{"id":7,"keyId":"key-1","type":3,"rfId":100,"serial":200,"time":1000},)"
                      R"({"keyId":"key-1","type":13,"rfId":1,"serial":2,"time":1001},)"
                      R"({"id":9,"keyId":"key-1","type":9,"rfId":100,"serial":200,"time":1002}])",
                      bearer(sessionToken("key-1")));

  EXPECT_EQ(answer.status, 200);
  // The answer keeps one entry per recorded event, in upload order. The event without an id is
  // still acknowledged, as an empty object.
  EXPECT_EQ(answer.body, "[{\"id\":7},{},{\"id\":9}]\n");
  // The exact sequence shows that events are handled one after the other, with the notification
  // about the upload sent last. Type 3 changes the lock's state as well as its last change; type 9
  // only the latter.
  EXPECT_THAT(callNames(platform.calls()),
              ElementsAre("FindLock", "UpdateLockState", "LogEvent", "UpdateLastChange",  // 7
                          "FindLock", "LogEvent",                                         // no id
                          "FindLock", "LogEvent", "UpdateLastChange",                     // 9
                          "LogEvent"));  // the upload notification
  // Events are logged under their own type as notification id, here 3, 13 and 9. The closing 29
  // belongs to the upload as a whole.
  EXPECT_THAT(platform.loggedNotificationIds(), ElementsAre(3, 13, 9, 29));
  const auto notification = platform.received(PlatformCall::LogEvent).back().json();
  EXPECT_EQ(notification["keyId"], "key-1");
  EXPECT_EQ(platform.lock("lock-a")->state, "CLOSED");
  // The value is the time of the event with id 9, the last one to update the lock, and not the
  // 1000 of the event that closed it.
  EXPECT_EQ(platform.lock("lock-a")->lastChange, 1002);
}

TEST_F(EventsConfigTest, OnlyEventsThePlatformRecordedAreAcknowledged) {
  config.logStateEvents = true;
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // The three prepared answers are used up by the three events in order, so the second event meets
  // the 503. The notification that follows finds none left and gets the fake's ordinary answer.
  platform.answerOnce(PlatformCall::LogEvent, FakePlatform::reply(200, 201, {{"logId", "l1"}}));
  platform.answerOnce(PlatformCall::LogEvent, FakePlatform::rawBody(503, "maintenance"));
  platform.answerOnce(PlatformCall::LogEvent, FakePlatform::reply(200, 201, {{"logId", "l3"}}));

  const auto answer = wendal.postJson(kEventsPath,
                                      R"([{"id":1,"type":9,"rfId":1,"serial":2},)"
                                      R"({"id":2,"type":9,"rfId":3,"serial":4},)"
                                      R"({"id":3,"type":9,"rfId":5,"serial":6}])",
                                      bearer(sessionToken("key-1")));

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[{\"id\":1},{\"id\":3}]\n");
  // The refused event still shows up here because the fake received it, giving three entries of 9.
  // The upload's notification is 30 instead of 29 when an event was not recorded.
  EXPECT_THAT(platform.loggedNotificationIds(), ElementsAre(9, 9, 9, 30));
}

TEST_F(EventsConfigTest, AnUploadDuringAnOutageAcknowledgesNothing) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // The platform is stopped only after the service has started, so the outage hits the upload and
  // not the start-up.
  platform.stop();

  const auto answer = wendal.postJson(kEventsPath, R"([{"id":1,"type":1,"rfId":1,"serial":2}])",
                                      bearer(sessionToken("key-1")));

  EXPECT_EQ(answer.status, 200);
  // With nothing acknowledged the list is written as null and not as []. The status stays 200, so
  // a key has to go by the listed ids to know which events were recorded.
  EXPECT_EQ(answer.body, "null\n");
  EXPECT_TRUE(wendal.running());
}

TEST_F(EventsConfigTest, AnEmptyUploadAnswersNullAndNotifiesOnlyWhenConfigured) {
  for (bool logStateEvents : {true, false}) {
    SCOPED_TRACE(logStateEvents);
    // Calls left over from the previous pass would spoil the exact comparisons below. The service
    // is also started anew, so that it runs with the changed configuration.
    platform.clearReceived();
    config.logStateEvents = logStateEvents;
    ASSERT_NO_FATAL_FAILURE(startWendal());

    const auto answer = wendal.postJson(kEventsPath, "[]", bearer(sessionToken("key-1")));

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "null\n");
    if (logStateEvents) {
      // An upload without events has none that failed, so it is reported with 29, the same id as a
      // complete one.
      EXPECT_THAT(platform.loggedNotificationIds(), ElementsAre(29));
    } else {
      EXPECT_THAT(platform.calls(), IsEmpty());
    }
  }
}

TEST_F(EventsConfigTest, BodiesThatDoNotBindAreRefusedAndLogged) {
  struct Case {
    const char* name;
    const char* path;
    const char* contentType;
    std::string body;
    int status;
    std::string message;
    const char* module;
    const char* logText;
  };
  // The cases differ in module or message, which matters because one service handles them all and
  // its error records add up. The type errors name the expected type, and offset 1 is the opening
  // bracket or brace, where the mismatch already shows.
  const Case cases[] = {
      {"upload without body", kEventsPath, "application/json", "", 400,
       "Request body can't be empty", "controller-event", "Could not bind event request body."},
      {"upload as text", kEventsPath, "text/plain", "[]", 415, "Unsupported Media Type",
       "controller-event", "Could not bind event request body."},
      {"upload of an object", kEventsPath, "application/json", R"({"id":1})", 400,
       "Unmarshal type error: expected=[]dto.Event, got=object, field=, offset=1",
       "controller-event", "Could not bind event request body."},
      {"sync without body", kConfigPath, "application/json", "", 400, "Request body can't be empty",
       "controller-config", "Could not bind event config body."},
      {"sync of a list", kConfigPath, "application/json", "[]", 400,
       "Unmarshal type error: expected=dto.Key, got=array, field=, offset=1", "controller-config",
       "Could not bind event config body."},
  };
  ASSERT_NO_FATAL_FAILURE(startWendal());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string headers =
        bearer(sessionToken("key-1")) + "Content-Type: " + c.contentType + "\r\n";

    const auto answer = wendal.request("POST", c.path, headers, c.body);

    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, nlohmann::json({{"message", c.message}}).dump() + "\n");
    const std::string logged = std::string(c.logText) + " [code=" + std::to_string(c.status) +
                               ", message=" + c.message + "]";
    // The reply may arrive before the error record can be read, so the check is repeated until it
    // holds. The lambda ignores the text it is handed and counts parsed records, requiring exactly
    // one.
    EXPECT_TRUE(wendal.waitForError([&](const std::string&) {
      return errorRecordCount(c.module, logged) == 1;
    })) << logged;
  }
  // A body that does not bind has to be refused before the platform is contacted, even for the
  // upload's notification.
  EXPECT_THAT(platform.calls(), IsEmpty());
}

TEST_F(EventsConfigTest, ATokenWithoutKeyIdIsAServerErrorWithoutPlatformCalls) {
  // Notifications are switched on and the key exists on the platform, so the absence of calls
  // below can be due only to the missing claim.
  config.logStateEvents = true;
  platform.putKey(platformKey("key-1", "1.0", false));
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const std::string token = bearer(tokenWithoutKeyId());

  const auto upload =
      wendal.postJson(kEventsPath, R"([{"id":1,"type":1,"rfId":1,"serial":2}])", token);
  // The body names key-1, but that must not stand in for the claim: the key's identity comes from
  // the token.
  const auto sync = wendal.postJson(kConfigPath, R"({"id":"key-1","version":"2"})", token);

  for (const auto& answer : {upload, sync}) {
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "{\"message\":\"Internal Server Error\"}\n");
  }
  EXPECT_THAT(platform.calls(), IsEmpty());
  EXPECT_TRUE(wendal.running());
}

TEST_F(EventsConfigTest, SyncRecordsTheKeyAndAnswersItsClockAndAclFlag) {
  platform.putKey(platformKey("key-1", "1.0", true));
  ASSERT_NO_FATAL_FAILURE(startWendal());

  // The service's clock can't be known exactly, so it is bracketed by readings taken before and
  // after the request.
  const std::int64_t before = nowSeconds();
  const auto answer =
      wendal.postJson(kConfigPath, R"({"version":"1.1","longitude":8.5,"latitude":47.25})",
                      bearer(sessionToken("key-1")));
  const std::int64_t after = nowSeconds();

  ASSERT_EQ(answer.status, 200);
  // Parsing with exceptions off yields a discarded value for bad text, which the next assertion
  // turns into a failure that shows the body.
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << answer.body;
  EXPECT_GE(body["time"].get<std::int64_t>(), before);
  EXPECT_LE(body["time"].get<std::int64_t>(), after);
  // The time is taken from the parsed answer and put back into the expected text, so that the
  // field order, spacing and final newline can still be compared exactly.
  EXPECT_EQ(answer.body, "{\"time\":" + std::to_string(body["time"].get<std::int64_t>()) +
                             ",\"manualMode\":false,\"aclEnabled\":true}\n");
  EXPECT_THAT(callNames(platform.calls()),
              ElementsAre("GetKey", "LogEvent", "UpdateKeyPosition", "UpdateKey"));
  // The key-login notification is sent whatever log-state-events says.
  EXPECT_THAT(platform.loggedNotificationIds(), ElementsAre(24));
  const auto key = platform.key("key-1");
  // The version replaces the 1.0 set above. The position was sent as numbers but is stored as text
  // with six decimals, so 8.5 becomes 8.500000.
  EXPECT_EQ(key->swVersion, "1.1");
  EXPECT_EQ(key->longitude, "8.500000");
  EXPECT_EQ(key->latitude, "47.250000");
}

TEST_F(EventsConfigTest, SyncLogsInOnlyTheTokensKeyWhateverIdTheBodyGives) {
  platform.putKey(platformKey("key-1", "1.0", true));
  platform.putKey(platformKey("key-2", "1.0", false));
  ASSERT_NO_FATAL_FAILURE(startWendal());

  const auto answer =
      wendal.postJson(kConfigPath, R"({"id":"key-2","version":"1.0","longitude":3,"latitude":4})",
                      bearer(sessionToken("key-1")));

  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto logged = platform.received(PlatformCall::LogEvent);
  ASSERT_EQ(logged.size(), 1u);
  const auto login = logged[0].json();
  EXPECT_EQ(login["notificationId"], 24);
  EXPECT_EQ(login["keyId"], "key-1");
  EXPECT_EQ(login["longitude"], 3);
  EXPECT_EQ(login["latitude"], 4);
  EXPECT_EQ(platform.received(PlatformCall::UpdateKeyPosition).at(0).queryValue("keyId"), "key-1");
}

TEST_F(EventsConfigTest, SyncOfAnUnknownKeyIsKeyUnknown) {
  ASSERT_NO_FATAL_FAILURE(startWendal());

  const auto answer =
      wendal.postJson(kConfigPath, R"({"version":"1.1"})", bearer(sessionToken("no-such-key")));

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"zarq\":\"KEY_UNKNOWN\",\"message\":\"not sure how this happened\"}\n");
  // The lookup is the only call: without a key there is no login notification and no update of
  // position or version.
  EXPECT_THAT(callNames(platform.calls()), ElementsAre("GetKey"));
  EXPECT_TRUE(wendal.waitForError([&](const std::string&) {
    return errorRecordCount("controller-config", "Could not find key with ID [no-such-key]") == 1;
  }));
}

TEST_F(EventsConfigTest, ManyKeysUploadAtOnce) {
  constexpr int kKeys = 8;
  constexpr int kEventsPerKey = 5;
  config.logStateEvents = true;
  ASSERT_NO_FATAL_FAILURE(startWendal());

  // The vector has its full size before the threads start, so they write to separate elements and
  // nothing is moved in memory. That is why no lock is needed.
  std::vector<std::string> bodies(kKeys);
  std::vector<std::thread> keys;
  for (int k = 0; k < kKeys; ++k) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // threads run. Everything else is shared by reference and outlives them, as they are joined
    // below.
    keys.emplace_back([&, k] {
      nlohmann::json events = nlohmann::json::array();
      for (int e = 1; e <= kEventsPerKey; ++e) {
        // The ids do not overlap between keys: key 3 sends 301 to 305. An answer that reached the
        // wrong key would therefore be noticed.
        events.push_back({{"id", k * 100 + e}, {"type", 9}, {"rfId", 1000 + k}, {"serial", 1}});
      }
      const std::string keyId = "key-" + std::to_string(k);
      bodies[k] = wendal.postJson(kEventsPath, events.dump(), bearer(sessionToken(keyId))).body;
    });
  }
  for (auto& key : keys) key.join();

  for (int k = 0; k < kKeys; ++k) {
    nlohmann::json expected = nlohmann::json::array();
    for (int e = 1; e <= kEventsPerKey; ++e) expected.push_back({{"id", k * 100 + e}});
    EXPECT_EQ(bodies[k], expected.dump() + "\n") << "key " << k;
  }
  // Eight keys with five events and one notification each make 48 calls, so neither a lost nor a
  // doubled one goes unseen.
  EXPECT_EQ(platform.count(PlatformCall::LogEvent),
            static_cast<std::size_t>(kKeys * (kEventsPerKey + 1)));
  std::size_t notifications = 0;
  for (const auto& request : platform.received(PlatformCall::LogEvent)) {
    if (request.json().value("notificationId", 0) == 29) ++notifications;
  }
  // Eight notifications of 29, one per upload, mean that no upload was reported as incomplete
  // while the others ran beside it.
  EXPECT_EQ(notifications, static_cast<std::size_t>(kKeys));
}

}  // namespace
}  // namespace wendal_test
