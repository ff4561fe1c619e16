// The orderly stop of the real gateway on SIGTERM and SIGINT: callbacks in progress are answered,
// idle connections close, the poll loop ends at its next step boundary, one record is written and
// the exit status is 0.

#include <signal.h>

#include <future>
#include <string>
#include <vector>

#include "tests/gateway/e2e_fixture.h"

namespace gateway_e2e {
namespace {

using fakes::Answer;
using server::testing::RawConnection;

constexpr std::string_view kHandled =
    R"({"message":"callback handled successfully","code":"SUCCESS"})";
constexpr std::string_view kDataCallback = R"({"device":"CB01","data":"000511","time":1})";

Answer held(Answer answer) {
  answer.waitForRelease = true;
  return answer;
}

class StopTest : public GatewayE2E {
 protected:
  // The stop records of the run.
  std::vector<nlohmann::json> stopRecords() const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& record : gateway_->records()) {
      if (record.value("message", "").starts_with("Stopped.")) found.push_back(record);
    }
    return found;
  }

  // A connection that sends nothing: it closes once the gateway has begun to stop.
  std::unique_ptr<RawConnection> idleConnection() {
    return std::make_unique<RawConnection>(listenPort_, 20);
  }

  // A data callback sent on a thread of its own.
  std::future<std::optional<server::testing::RawResponse>> postLater() {
    return std::async(std::launch::async, [this] { return post("/sigfox/data", kDataCallback); });
  }
};

TEST_F(StopTest, EitherSignalStopsAnIdleGatewayWithStatusZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::size_t pages = platform_.devicePageRequests().size();
    const std::size_t deletionLists =
        platform_.requestsTo(fakes::FakePlatformIot::kDeletePendingPath).size();
    GatewayProcess& gateway = start();
    // The first pass is over once the deletion list was asked for; the minute's pause follows.
    ASSERT_TRUE(
        platform_.waitForRequestsTo(fakes::FakePlatformIot::kDeletePendingPath, deletionLists + 1));
    ASSERT_TRUE(waitForListener());
    ASSERT_EQ(::kill(gateway.pid(), signal), 0);
    EXPECT_EQ(gateway.waitForExit(), 0) << signal;
    const std::vector<nlohmann::json> records = stopRecords();
    ASSERT_EQ(records.size(), 1u) << signal;
    EXPECT_EQ(records[0]["level"], "info");
    EXPECT_EQ(records[0]["message"], "Stopped. [0 connection(s) cut off]");
    EXPECT_EQ(platform_.devicePageRequests().size(), pages + 1);
  }
}

TEST_F(StopTest, ACallbackInProgressIsAnsweredBeforeTheExit) {
  settings_["PollFreqMinute"] = 60;
  platform_.setLookupAnswers({held(
      Answer{200, fakes::platformEnvelope(fakes::platformPage({device(11, "CB01", "")}, 1, 0))})});
  GatewayProcess& gateway = start();
  ASSERT_TRUE(waitForListener());
  auto callback = postLater();
  ASSERT_TRUE(fakes::waitUntil([&] { return !platform_.lookupRequests().empty(); },
                               std::chrono::seconds(20)));
  const auto idle = idleConnection();

  ASSERT_EQ(::kill(gateway.pid(), SIGTERM), 0);
  EXPECT_TRUE(idle->waitForClose());
  EXPECT_FALSE(gateway.waitForExit(std::chrono::milliseconds(0)));  // the callback still runs
  platform_.peer().release();

  const auto answer = callback.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, kHandled);
  EXPECT_EQ(platform_.frames().size(), 1u);
  EXPECT_EQ(gateway.waitForExit(), 0);
  const std::vector<nlohmann::json> records = stopRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["message"], "Stopped. [0 connection(s) cut off]");
}

TEST_F(StopTest, ACallbackStillRunningAtTheStopTimeoutIsCutOff) {
  settings_["PollFreqMinute"] = 60;
  settings_["StopTimeoutSeconds"] = 1;
  platform_.setLookupAnswers({held(Answer{200, "{}"})});
  GatewayProcess& gateway = start();
  ASSERT_TRUE(waitForListener());
  auto callback = postLater();
  ASSERT_TRUE(fakes::waitUntil([&] { return !platform_.lookupRequests().empty(); },
                               std::chrono::seconds(20)));

  ASSERT_EQ(::kill(gateway.pid(), SIGTERM), 0);
  EXPECT_EQ(gateway.waitForExit(), 0);
  EXPECT_FALSE(callback.get());
  const std::vector<nlohmann::json> records = stopRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["message"], "Stopped. [1 connection(s) cut off]");
}

// A stop during the collection step lets that step finish and runs no later step.
TEST_F(StopTest, ThePollLoopStopsAtTheNextStepBoundary) {
  settings_["PollFreqMinute"] = -1;
  platform_.setDevicePageAnswers(
      {held(Answer{200, fakes::platformEnvelope(fakes::platformPage({}, 1000, 0))})});
  GatewayProcess& gateway = start();
  ASSERT_TRUE(platform_.waitForDevicePageRequests(1));
  ASSERT_TRUE(waitForListener());
  const auto idle = idleConnection();

  ASSERT_EQ(::kill(gateway.pid(), SIGTERM), 0);
  EXPECT_TRUE(idle->waitForClose());
  platform_.peer().release();
  EXPECT_EQ(gateway.waitForExit(), 0);
  EXPECT_TRUE(gateway.waitForRecord("Orvan has [0] devices(s) registered."));
  EXPECT_EQ(platform_.devicePageRequests().size(), 1u);
  EXPECT_TRUE(platform_.requestsTo(fakes::FakePlatformIot::kRegisterPath).empty());
  EXPECT_TRUE(platform_.requestsTo(fakes::FakePlatformIot::kDeletePendingPath).empty());
  EXPECT_EQ(stopRecords().size(), 1u);
}

}  // namespace
}  // namespace gateway_e2e
