#include "wendal/service/event_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "wendal/handler/event_handlers.h"
#include "wendal/handler/mock_orvan_handler.h"
#include "wendal/handler/orvan_service.h"
#include "wendal/handler/test_support.h"

namespace service {
namespace {

using fakes::FakePlatform;
using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::LogCapture;
using testsupport::MockOrvanHandler;

// Time is derived from the id (id 2 gives 1700000002), so a logged time tells which event it came
// from.
dto::Event keyEvent(std::int64_t id, dto::EventType type, std::int64_t rf = 4660,
                    std::int32_t serial = 17) {
  dto::Event event;
  event.ID = id;
  event.KeyId = "key-1";
  event.Type = type;
  event.RF = rf;
  event.Serial = serial;
  event.Time = 1700000000 + static_cast<std::int32_t>(id);
  return event;
}

// The members are initialized in declaration order, and each depends on earlier ones: the pool
// needs the platform's URL, the service the pool, the handler the service. Reordering them would
// use members before they are built.
struct Pipeline {
  FakePlatform platform;
  std::shared_ptr<strell::HttpServicePool> pool = testsupport::makePool(platform.url());
  handler::OrvanService orvanService{*pool};
  handler::HandlerConfig config;
  handler::OrvanHandler orvanHandler{handler::NewHandlerTable(), config, orvanService};
  OrvanEventService events{orvanHandler};
};

TEST(OrvanEventService, AnEmptyListCallsNothing) {
  LogCapture logs;
  Pipeline p;
  const LogEventsResult result = p.events.LogEvents({});
  EXPECT_TRUE(result.Logged);
  EXPECT_TRUE(result.Recorded.empty());
  EXPECT_EQ(result.Error, nullptr);
  EXPECT_THAT(p.platform.received(), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST(OrvanEventService, RunsTheEventsInOrderOneAfterTheOther) {
  LogCapture logs;
  Pipeline p;
  p.platform.putLock(fakes::lockAt("l1", 4660, 17));

  const LogEventsResult result = p.events.LogEvents({keyEvent(1, 2), keyEvent(2, 13, 777, 778)});

  EXPECT_TRUE(result.Logged);
  EXPECT_EQ(result.Error, nullptr);
  EXPECT_THAT(result.Recorded, ElementsAre(true, true));
  // The first event carries 4660 and 17, as the stored lock does, and brings four calls. The
  // second, with 777 and 778, matches no lock and brings only the lookup and the log record. All
  // calls of the first come before those of the second.
  EXPECT_THAT(fakes::callNames(p.platform.calls()),
              ElementsAre("FindLock", "UpdateLockState", "LogEvent", "UpdateLastChange", "FindLock",
                          "LogEvent"));
  const auto logged = p.platform.loggedEvents();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["loggedTime"], 1700000001);
  EXPECT_EQ(logged[1]["loggedTime"], 1700000002);
  EXPECT_EQ(logged[1]["notificationId"], 13);
}

TEST(OrvanEventService, TellsWhichEventsThePlatformRecorded) {
  LogCapture logs;
  Pipeline p;
  p.platform.answerOnce(PlatformCall::LogEvent, FakePlatform::reply(200, 201, nullptr));
  p.platform.answerOnce(PlatformCall::LogEvent, FakePlatform::noAnswer());
  p.platform.answerOnce(PlatformCall::LogEvent, FakePlatform::rawBody(500, "{\"rc\":500}"));
  p.platform.answerOnce(PlatformCall::LogEvent, FakePlatform::reply(500, 500, {{"keyId", "x"}}));

  const LogEventsResult result =
      p.events.LogEvents({keyEvent(1, 9), keyEvent(2, 9), keyEvent(3, 9), keyEvent(4, 9)});

  // Whatever the platform did, the upload itself did not fail.
  EXPECT_TRUE(result.Logged);
  EXPECT_EQ(result.Error, nullptr);
  // The flags follow the reply body, not the HTTP status: the fourth event counts as recorded with
  // status 500 because its reply carries an event, while the third has no result at all.
  EXPECT_THAT(result.Recorded, ElementsAre(true, false, false, true));
  EXPECT_EQ(p.platform.count(PlatformCall::LogEvent), 4u);
}

TEST(OrvanEventService, WritesADebugRecordPerEventOnlyAtDebugLevel) {
  {
    LogCapture logs(logging::Level::Debug);
    Pipeline p;
    p.events.LogEvents({keyEvent(7, 9)});
    std::vector<std::string> messages;
    for (const auto& line : logs.lines()) {
      if (line.module == "event-controller") messages.push_back(line.level + " " + line.message);
    }
    EXPECT_THAT(messages,
                ElementsAre("debug Log event [{7 key-1 9 4660 17 1700000007 <nil> <nil>}]"));
  }
  {
    LogCapture logs(logging::Level::Info);
    Pipeline p;
    p.events.LogEvents({keyEvent(7, 9)});
    for (const auto& line : logs.lines()) EXPECT_NE(line.module, "event-controller");
  }
}

// The ids run 3, then 1, so sorting by id would break the sequence, and the first false must not
// keep the second event from being handed over.
TEST(OrvanEventService, HandsEachEventToThePipelineInListOrder) {
  LogCapture logs;
  MockOrvanHandler pipeline;
  ::testing::InSequence order;
  EXPECT_CALL(pipeline, HandleEvent(::testing::Field(&dto::Event::ID, 3)))
      .WillOnce(::testing::Return(false));
  EXPECT_CALL(pipeline, HandleEvent(::testing::Field(&dto::Event::ID, 1)))
      .WillOnce(::testing::Return(true));
  OrvanEventService events(pipeline);
  const LogEventsResult result = events.LogEvents({keyEvent(3, 1), keyEvent(1, 1)});
  EXPECT_THAT(result.Recorded, ElementsAre(false, true));
  EXPECT_TRUE(result.Logged);
}

}  // namespace
}  // namespace service
