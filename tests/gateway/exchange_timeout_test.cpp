// Peers that accept the gateway's requests and then never answer, or stop halfway through the
// answer: with ExchangeTimeoutSeconds short, each such exchange fails in transport, the step logs
// it and goes on, and the next pass comes as usual.

#include <functional>
#include <string>
#include <vector>

#include "tests/gateway/e2e_fixture.h"

namespace gateway_e2e {
namespace {

using fakes::Answer;

Answer held(Answer answer = {}) {
  answer.waitForRelease = true;
  return answer;
}

// Whether a record's message starts with `prefix`.
bool hasRecordStartingWith(const GatewayProcess& gateway, std::string_view prefix) {
  for (const nlohmann::json& record : gateway.records()) {
    if (record.value("message", "").starts_with(prefix)) return true;
  }
  return false;
}

using ExchangeTimeoutTest = GatewayE2E;

TEST_F(ExchangeTimeoutTest, ASilentPeerEndsItsStepAndTheNextPassRuns) {
  const std::string emptyPage = fakes::platformEnvelope(fakes::platformPage({}, 1000, 0));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failure;  // the start of the step's transport failure record
  };
  const std::vector<Case> cases = {
      // The device list first: once its pages are scripted, they stay scripted.
      {"Sigfox message page never answered",
       [&] {
         platform_.setRegisteredDevices({device(42, "1A2B", "PAC42")});
         sigfox_.setMessageAnswers("1A2B", {held()});
       },
       "Could not perform device retrieval request for [1A2B]. Failed: ["},
      {"frame upload never answered (a fresh client)",
       [&] {
         platform_.setRegisteredDevices({device(43, "5C3D", "PAC43")});
         sigfox_.setMessages("5C3D", {fakes::SigfoxMessage{"5C3D", 1700000000, "000511", 1, ""}});
         platform_.setUpdateAnswer(held());
       },
       "Could not send frame to Orvan. ["},
      {"platform device page never answered",
       [&] {
         platform_.setDevicePageAnswers({held(), Answer{200, emptyPage}});
       },
       "Could not request devices from Orvan. [Get \"" + platform_.url()},
      {"platform device page stalls mid-body",
       [&] {
         platform_.setDevicePageAnswers(
             {Answer::stallBody(200, emptyPage, 10), Answer{200, emptyPage}});
       },
       "Could not read response from Orvan. ["},
  };
  settings_["ExchangeTimeoutSeconds"] = 1;
  settings_["PollFreqMinute"] = -1;
  for (const Case& c : cases) {
    c.arrange();
    const std::size_t pages = platform_.devicePageRequests().size();
    const std::size_t pendingLists =
        platform_.requestsTo(fakes::FakePlatformIot::kRegisterPath).size();
    GatewayProcess& gateway = start();
    EXPECT_TRUE(platform_.waitForDevicePageRequests(pages + 2)) << c.name;
    EXPECT_TRUE(
        platform_.waitForRequestsTo(fakes::FakePlatformIot::kRegisterPath, pendingLists + 1))
        << c.name;
    EXPECT_TRUE(hasRecordStartingWith(gateway, c.failure)) << c.name;
    EXPECT_FALSE(gateway.waitForExit(std::chrono::milliseconds(0))) << c.name;
    gateway.kill();
    platform_.setRegisteredDevices({});
    platform_.setUpdateAnswer(Answer{200, R"({"rc":200})"});
  }
}

// With the proxy option the shared client goes through the proxy only: a proxy that never answers
// ends each step the same way, pass after pass.
TEST_F(ExchangeTimeoutTest, ASilentProxyEndsEachStepAndThePassesGoOn) {
  fakes::FakePeer proxy;
  proxy.setDefault(held());
  settings_["ExchangeTimeoutSeconds"] = 1;
  settings_["PollFreqMinute"] = -1;
  GatewayProcess& gateway = start({"-format", "json", "-proxy", proxy.url()});
  // Device page, pending registrations and pending deletions of one pass, then the next pass.
  EXPECT_TRUE(proxy.waitForRequests(4, std::chrono::seconds(30)));
  EXPECT_TRUE(hasRecordStartingWith(gateway, "Could not request devices from Orvan. [Get \""));
  EXPECT_EQ(platform_.peer().requestCount(), 0u);
}

// A data callback whose platform look-up is never answered is answered 500 once the exchange's
// time is up, and the next callback is served.
TEST_F(ExchangeTimeoutTest, ACallbackWhoseLookupIsNeverAnsweredIsAnswered) {
  settings_["ExchangeTimeoutSeconds"] = 1;
  settings_["PollFreqMinute"] = 60;
  platform_.setLookupAnswers({held()});
  start();
  ASSERT_TRUE(waitForListener());
  const auto answer = post("/sigfox/data", R"({"device":"CB01","data":"000511","time":1})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body,
            R"({"message":"orvan device request failed","code":"ERR_ORVAN_DEVICE_REQ_FAILED"})");
  EXPECT_TRUE(hasRecordStartingWith(*gateway_, "Could not request devices from Orvan. [Get \""));
  const auto next = post("/sigfox/error", "{}");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 201);
}

}  // namespace
}  // namespace gateway_e2e
