/*
 * Drives the event route over HTTP and checks both sides: the answer the key gets and the calls
 * that reach the fake platform. Each test sets up the platform's locks or answers, calls start
 * once to register the route and serve, then uploads JSON with a signed token. Most use the real
 * pipeline; one puts a failing event service in its place. The parameterized tests run with the
 * notification setting off and on, since the answer to the key must be the same in both.
 */
#include "wendal/controller/event_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_platform.h"
#include "wendal/controller/controller_test_support.h"
#include "wendal/controller/setup.h"
#include "wendal/handler/event_handlers.h"
#include "wendal/handler/orvan_handler.h"
#include "wendal/handler/orvan_service.h"
#include "wendal/service/event_service.h"

namespace controller {
namespace {

using controller_test::claimsFor;
using controller_test::kKeyId;
using controller_test::tokenFor;
using controller_test::tokenForClaims;
using fakes::callNames;
using fakes::FakePlatform;
using fakes::lockAt;
using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::logLine;

// The event route on a real server, with the real pipeline and key service going through a real
// pool to the fake platform.
class EventControllerTest : public controller_test::PlatformControllerTest {
 protected:
  // Stops the server before the pipeline goes.
  ~EventControllerTest() override {
    // Derived members are destroyed before the base destructor runs, so stopping only there would
    // leave the route running on a pipeline that is gone. The base then calls stop a second time.
    if (http_) http_->stop();
  }

  // The setting must be in the config before set-up, which copies it, and the route must be
  // registered before serve. A null `eventService` selects the real pipeline.
  void start(bool logStateEvents, service::IEventService* eventService = nullptr) {
    config_.App.LogStateEvents = logStateEvents;
    SetupEventController(web_, keyApi(), config_, eventService ? *eventService : eventService_,
                         keyService_, pipeline_);
    serve();
  }

  // Defaults to a valid token and JSON; tests of refusals replace one of them.
  web::testing::RawResponse upload(const std::string& body,
                                   const std::string& contentType = "application/json",
                                   const std::string& token = tokenFor(kKeyId)) {
    return post("/events", body, contentType, token);
  }

  // Declaration order matters: the pipeline is built from the service and config above it, and the
  // event service from the pipeline.
  handler::OrvanService orvanService_{*pool_};
  handler::HandlerConfig handlerConfig_;
  handler::OrvanHandler pipeline_{handler::NewHandlerTable(), handlerConfig_, orvanService_};
  service::OrvanEventService eventService_{pipeline_};
};

// Covers the full path with the setting on: three different events, their platform calls in order,
// and the notification at the end.
TEST_F(EventControllerTest, RunsEveryEventInOrderThenAnswersTheirIdsAndNotifies) {
  platform_.putLock(lockAt("lock-a", 100, 200));
  platform_.putLock(lockAt("lock-b", 300, 400));
  start(true);

  // A known lock and a type without handler, an unknown lock, a known lock opened.
  const auto response =
      upload(R"([{"id":7,"keyId":"K1","type":13,"rfId":100,"serial":200,"time":1000},)"
             R"({"keyId":"K1","type":9,"rfId":555,"serial":666,"time":1001},)"
             R"({"id":9,"keyId":"K1","type":2,"rfId":300,"serial":400,"time":1002}])");

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), web::kJsonContentType);
  // An event uploaded without an id still takes its place in the answer, as an empty object.
  EXPECT_EQ(response.body, "[{\"id\":7},{},{\"id\":9}]\n");
  // One event's calls finish before the next one's begin. Only events with a known lock update its
  // last change, and the opening event updates the lock's state before it is logged.
  EXPECT_THAT(callNames(platform_.calls()),
              ElementsAre("FindLock", "LogEvent", "UpdateLastChange",  // event 7
                          "FindLock", "LogEvent",                      // event without id
                          "FindLock", "UpdateLockState", "LogEvent", "UpdateLastChange",  // 9
                          "LogEvent"));  // the upload notification
  // The first three are the event types in upload order; 29 is the notification that all were
  // recorded.
  EXPECT_THAT(platform_.loggedNotificationIds(), ElementsAre(13, 9, 2, 29));
  const auto notification = platform_.received(PlatformCall::LogEvent).back().json();
  EXPECT_EQ(notification["keyId"], kKeyId);
  EXPECT_EQ(notification["longitude"], 0);
  EXPECT_EQ(notification["latitude"], 0);
  EXPECT_EQ(platform_.lock("lock-b")->state, "OPEN");
}

// No lock was put on the platform, so the event is looked up and logged but no last change
// follows.
TEST_F(EventControllerTest, WithoutLogStateEventsPostsNoNotification) {
  start(false);

  const auto response = upload(R"([{"id":3,"type":9,"rfId":1,"serial":2}])");

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[{\"id\":3}]\n");
  EXPECT_THAT(callNames(platform_.calls()), ElementsAre("FindLock", "LogEvent"));
  EXPECT_THAT(platform_.loggedNotificationIds(), ElementsAre(9));
}

// log-state-events on and off.
class EventControllerNotificationTest : public EventControllerTest,
                                        public ::testing::WithParamInterface<bool> {};

// With no events there is nothing unrecorded, so the notification is 29, the same as for a full
// success. The body is null, not an empty array.
TEST_P(EventControllerNotificationTest, AnEmptyUploadAnswersNullAndCountsAsRecorded) {
  start(GetParam());

  const auto response = upload("[]");

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "null\n");
  if (GetParam()) {
    EXPECT_THAT(callNames(platform_.calls()), ElementsAre("LogEvent"));
    EXPECT_THAT(platform_.loggedNotificationIds(), ElementsAre(29));
  } else {
    EXPECT_THAT(platform_.calls(), IsEmpty());
  }
}

// Only lock look-ups are counted, because with the setting on the notification still goes out.
TEST_P(EventControllerNotificationTest, NullBodyIsAnEmptyUpload) {
  start(GetParam());

  const auto response = upload("null");

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "null\n");
  EXPECT_EQ(platform_.count(PlatformCall::FindLock), 0u);
}

// Acknowledges exactly the events whose event-log record the platform took; the notification says
// whether that was all of them.
TEST_P(EventControllerNotificationTest, AnswersOnlyTheRecordedEvents) {
  // The expected body and notification for one pattern of platform answers; the notification is
  // checked only when the setting is on.
  struct Case {
    const char* name;
    std::vector<bool> taken;  // per event: whether the platform takes its event-log record
    std::string body;
    std::int64_t notification;
  };
  const Case cases[] = {
      {"all taken", {true, true, true}, "[{\"id\":7},{},{\"id\":9}]\n", 29},
      {"middle refused", {true, false, true}, "[{\"id\":7},{\"id\":9}]\n", 30},
      {"first refused", {false, true, true}, "[{},{\"id\":9}]\n", 30},
      {"last refused", {true, true, false}, "[{\"id\":7},{}]\n", 30},
      {"none taken", {false, false, false}, "null\n", 30},
  };
  start(GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server and platform, so the calls of the case before must go first.
    platform_.clearReceived();
    for (bool taken : c.taken) {
      // One answer is queued per event, used up in upload order. The notification is a fourth
      // LogEvent call and gets the platform's default answer.
      platform_.answerOnce(PlatformCall::LogEvent,
                           taken ? FakePlatform::reply(200, 201, {{"logId", "l"}})
                                 : FakePlatform::rawBody(503, "service unavailable"));
    }

    const auto response =
        upload(R"([{"id":7,"type":9,"rfId":1,"serial":2},{"type":9,"rfId":3,"serial":4},)"
               R"({"id":9,"type":9,"rfId":5,"serial":6}])");

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    // Every event went through the whole pipeline whatever the platform answered.
    EXPECT_EQ(platform_.count(PlatformCall::FindLock), 3u);
    if (GetParam()) {
      // The ids are those the platform received, including the records it refused, so three 9s
      // appear even when none was taken.
      EXPECT_THAT(platform_.loggedNotificationIds(), ElementsAre(9, 9, 9, c.notification));
      EXPECT_EQ(platform_.received(PlatformCall::LogEvent).back().json()["keyId"], kKeyId);
    } else {
      EXPECT_THAT(platform_.loggedNotificationIds(), ElementsAre(9, 9, 9));
    }
  }
}

// Runs each parameterized test twice and names the runs Off and On.
INSTANTIATE_TEST_SUITE_P(LogStateEvents, EventControllerNotificationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Failed platform calls do not turn into an HTTP error: the key gets 200 with null, which
// acknowledges nothing, so it keeps the event for its next upload.
TEST_F(EventControllerTest, APlatformThatIsDownGetsNothingAcknowledged) {
  start(true);
  platform_.stop();

  const auto response = upload(R"([{"id":7,"type":1,"rfId":1,"serial":2}])");

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "null\n");
}

// The offsets count the bytes read up to the end of the refused value: in [{"rfId":1.5}] the value
// ends at byte 12. For the object in place of an array it is 1, just past the opening brace.
// 4294967296 is 2^32, too large for an int32.
TEST_F(EventControllerTest, BindFailuresAreTheBindersAnswersAndRunNothing) {
  const controller_test::BindCase cases[] = {
      {"empty body", "application/json", "", 400, "Request body can't be empty"},
      {"plain text", "text/plain", "[]", 415, "Unsupported Media Type"},
      {"no content type", "", "[]", 415, "Unsupported Media Type"},
      {"object instead of array", "application/json", R"({"id":7})", 400,
       "Unmarshal type error: expected=[]dto.Event, got=object, field=, offset=1"},
      {"text for a number", "application/json", R"([{"id":7},{"rfId":"12"}])", 400,
       "Unmarshal type error: expected=int64, got=string, field=rfId, offset=22"},
      {"serial too wide", "application/json", R"([{"serial":4294967296}])", 400,
       "Unmarshal type error: expected=int32, got=number 4294967296, field=serial, offset=21"},
      {"fraction for an integer", "application/json", R"([{"rfId":1.5}])", 400,
       "Unmarshal type error: expected=int64, got=number 1.5, field=rfId, offset=12"},
      {"syntax error", "application/json", "[x]", 400,
       "Syntax error: offset=2, error=invalid character 'x' looking for beginning of value"},
      {"cut off", "application/json", R"([{"id":7},)", 400, "unexpected EOF"},
  };
  start(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log check expects exactly one record, so the record of the case before must be cleared.
    logs_.clear();

    const auto response = upload(c.body, c.contentType);

    expectBindFailure(response, c, "controller-event", "event request body");
  }
  // The setting is on, so this also shows that a refused body posts no notification.
  EXPECT_THAT(platform_.calls(), IsEmpty());
}

// The logged record proves that TYPE, RfId and Serial reached their fields; the id alone would not
// show it.
TEST_F(EventControllerTest, UnknownMembersAreIgnoredAndKeysMatchWithoutCase) {
  start(false);

  const auto response =
      upload(R"([{"id":5,"colour":"red","nested":{"a":[1]},"TYPE":13,"RfId":77,"Serial":88}])");

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[{\"id\":5}]\n");
  const auto logged = platform_.received(PlatformCall::LogEvent);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].json()["notificationId"], 13);
  EXPECT_EQ(logged[0].json()["lockRfId"], 77);
  EXPECT_EQ(logged[0].json()["lockSerialNo"], 88);
}

// A missing claim and one that is not a string end alike. The last case would be a 400 for the
// empty body if binding came first; the 500 shows that the token is read before it.
TEST_F(EventControllerTest, ATokenWithoutAKeyIdEndsTheRequestBeforeAnythingElse) {
  struct Case {
    const char* name;
    nlohmann::json keyId;
    std::string body;
  };
  const Case cases[] = {
      {"no keyId", nullptr, R"([{"id":7,"type":1,"rfId":1,"serial":2}])"},
      {"numeric keyId", 42, R"([{"id":7,"type":1,"rfId":1,"serial":2}])"},
      // The key id is read before the body is bound.
      {"no keyId and no body", nullptr, ""},
  };
  start(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    const auto response = upload(c.body, "application/json", tokenForClaims(claimsFor(c.keyId)));

    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "{\"message\":\"Internal Server Error\"}\n");
  }
  EXPECT_THAT(platform_.calls(), IsEmpty());
}

// The check on the group answers these itself: 400 when there is no token, 401 when the signature
// was made with another secret.
TEST_F(EventControllerTest, RequestsWithoutAGoodTokenNeverReachTheRoute) {
  start(true);

  const auto missing =
      send("POST", "/wendal/api/v1/events", "Content-Type: application/json\r\n", "[]");
  const auto forged = upload("[]", "application/json", *web::signHS256(claimsFor(kKeyId), "other"));

  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"message\":\"missing or malformed jwt\"}\n");
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, "{\"message\":\"invalid or expired jwt\"}\n");
  EXPECT_THAT(platform_.calls(), IsEmpty());
}

// An event service that fails, which the pipeline's own never does.
class FailingEventService : public service::IEventService {
 public:
  // Keeps a copy of the events, so the test can see that they were bound and handed over before
  // the error came back.
  service::LogEventsResult LogEvents(const std::vector<dto::Event>& events) override {
    received = events;
    service::LogEventsResult result;
    result.Error = service::NewError("pipeline stopped");
    return result;
  }
  std::vector<dto::Event> received;
};

// The service's reason appears in the log but not in the answer, which carries the general 500
// text. The setting is on, so the absence of platform calls shows that the notification was
// skipped.
TEST_F(EventControllerTest, AnEventServiceErrorIsAServerErrorWithoutNotification) {
  FailingEventService failing;
  start(true, &failing);

  const auto response = upload(R"([{"id":7},{"id":8}])");

  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "{\"message\":\"Internal Server Error\"}\n");
  ASSERT_EQ(failing.received.size(), 2u);
  EXPECT_EQ(failing.received[1].ID, 8);
  EXPECT_THAT(logs_.lines(), ElementsAre(logLine("error", "controller-event",
                                                 "Could not log events. [pipeline stopped]")));
  EXPECT_THAT(platform_.calls(), IsEmpty());
}

// Turns the setting on after set-up. An empty upload would post a notification if the route read
// the config on each request, so no platform call means that the copied value is used.
TEST_F(EventControllerTest, TheControllerCopiesTheSettingAtSetUp) {
  start(false);
  config_.App.LogStateEvents = true;

  upload("[]");

  EXPECT_THAT(platform_.calls(), IsEmpty());
}

}  // namespace
}  // namespace controller
