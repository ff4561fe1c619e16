// The gateway against Sigfox and Fastnet failing in every way while its passes run back to back:
// down, silent, slow, cut off, refusing it for ever, flooding it with 50 MB, talking no JSON or
// no HTTP at all; and against a platform that fails the device lookups of its callbacks.
// Throughout, the callback listener answers; afterwards, with the peers healthy again, the passes
// deliver frames and confirm registrations. Everything the gateway wrote is searched for secrets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/faults/gateway_fixture.h"
#include "tests/faults/ping_watch.h"

namespace faults {
namespace {

using fakes::Answer;
using fakes::PlatformDevice;
using ::testing::IsEmpty;

std::string megabytes(std::size_t count, char fill) {
  return std::string(count * 1024 * 1024, fill);
}

Answer held() {
  Answer answer;
  answer.waitForRelease = true;
  return answer;
}

struct NetworkFault {
  std::string name;
  Answer answer;       // what Sigfox's message pages and Fastnet's creations get
  bool down = false;   // nothing listens at Sigfox's and Fastnet's addresses
  bool holds = false;  // the pass waits on the peer until the test lets it go
  bool slow = false;   // the right answers, seconds late: everything works, only slowly
};

void PrintTo(const NetworkFault& fault, std::ostream* out) {
  *out << fault.name;
}

std::vector<NetworkFault> networkFaults() {
  const std::string page = R"({"data":[],"paging":{"next":""}})";
  return {
      {"Down", {}, true},
      {"ClosesWithoutAnswer", Answer::closeWithoutAnswer()},
      {"AcceptsAndNeverAnswers", held(), false, true},
      {"StallsMidBody", Answer::stallBody(200, page, 9), false, true},
      {"AnswersAfterSeconds", {}, false, false, true},
      {"ResetsMidBody", Answer::cutBody(200, page, 9, /*reset=*/true)},
      {"Answers401ForEver", Answer{401, R"({"message":"bad credentials"})"}},
      {"Sends50MegabytesOfNoJson", Answer{200, megabytes(50, 'z')}},
      {"SendsBinaryBytes", Answer{200, std::string("\x00\xff\xfe{\"data\":\x01\x80", 13)}},
      {"TalksNoHttp", Answer::rawBytes("SSH-2.0-OpenSSH_9.2\r\n\r\n")},
  };
}

class GatewayNetworkFaults : public GatewayTest,
                             public ::testing::WithParamInterface<NetworkFault> {};

TEST_P(GatewayNetworkFaults, CallbacksAreAnsweredThroughoutAndPassesWorkAfterwards) {
  const NetworkFault& fault = GetParam();
  if (fault.down) {
    settings_["SigfoxURL"] = sigfoxDoor_.url();
    environment_["ORVAN_VEZO_FASTNET_BASE_URL"] = fastnetDoor_.url();
  }
  if (fault.slow) {
    answerRight(std::chrono::milliseconds(2500));
  } else {
    sigfox_.setMessageAnswers(kPolled, {fault.answer});
    fastnet_.setCreationAnswer(fault.answer);
  }
  start();
  ASSERT_TRUE(waitForListener());
  PingWatch callbacks(dataCallback(), std::chrono::milliseconds(200));

  if (fault.slow) {
    // The pass waits on each late answer; the listener does not, and the answers count.
    ASSERT_TRUE(fakes::waitUntil([&] { return !sigfox_.messageRequests(kPolled).empty(); },
                                 std::chrono::seconds(20)));
    EXPECT_TRUE(callbacks.waitForAnswers(3));
    EXPECT_TRUE(fakes::waitUntil([&] { return framesOf(kPolled) > 0 && loRaConfirmations() > 0; },
                                 std::chrono::seconds(30)));
  } else if (fault.holds) {
    // The pass waits on Sigfox, which has no time limit; the listener does not wait with it.
    ASSERT_TRUE(fakes::waitUntil([&] { return !sigfox_.messageRequests(kPolled).empty(); },
                                 std::chrono::seconds(20)));
    EXPECT_TRUE(callbacks.waitForAnswers(3));
  } else {
    // Pass after pass meets the fault at Sigfox and then at Fastnet, and goes on.
    ASSERT_TRUE(platform_.waitForDevicePageRequests(3));
    if (!fault.down) {
      EXPECT_FALSE(sigfox_.messageRequests(kPolled).empty());
      EXPECT_FALSE(fastnet_.creationRequests().empty());
    }
    EXPECT_TRUE(callbacks.waitForAnswers(2));
  }
  if (!fault.slow) {
    EXPECT_EQ(framesOf(kPolled), 0u);
    EXPECT_EQ(loRaConfirmations(), 0u);
  }

  healNetworks();
  EXPECT_TRUE(fakes::waitUntil([&] { return framesOf(kPolled) > 0 && loRaConfirmations() > 0; },
                               std::chrono::seconds(30)))
      << "frames " << framesOf(kPolled) << ", confirmations " << loRaConfirmations();
  EXPECT_TRUE(callbacks.waitForAnswers(1));
  callbacks.stop();
  EXPECT_THAT(callbacks.failures(), IsEmpty());
  EXPECT_GT(framesOf(kCalling), 0u);
  EXPECT_FALSE(gateway_->waitForExit(std::chrono::milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(SigfoxAndFastnet, GatewayNetworkFaults,
                         ::testing::ValuesIn(networkFaults()),
                         [](const auto& info) { return info.param.name; });

// ---- The platform fails the device lookup of a data callback ---------------------------------

using GatewayLookupFaults = GatewayTest;

TEST_F(GatewayLookupFaults, EachCallbackIsAnsweredAndTheNextHealthyOneIsHandled) {
  settings_["PollFreqMinute"] = 60;  // one pass only: the callbacks are what is tested here
  start();
  ASSERT_TRUE(waitForListener());
  const std::string envelope =
      fakes::platformEnvelope(fakes::platformPage({device(11, kCalling, "")}, 1, 0));
  const struct {
    std::string name;
    Answer answer;
    std::string code;  // of the 500 answer
  } faults[] = {
      {"closes without answer", Answer::closeWithoutAnswer(), "ERR_ORVAN_DEVICE_REQ_FAILED"},
      {"talks no HTTP", Answer::rawBytes("SSH-2.0-OpenSSH_9.2\r\n\r\n"),
       "ERR_ORVAN_DEVICE_REQ_FAILED"},
      {"resets mid-body", Answer::cutBody(200, envelope, 12, /*reset=*/true),
       "ERR_ORVAN_DEVICE_READ_ERROR"},
      {"50 MB of no JSON", Answer{200, megabytes(50, 'z')}, "ERR_ORVAN_DEVICE_RESPONSE_INVALID"},
      {"binary bytes", Answer{200, std::string("\x00\xff\xfe{", 4)},
       "ERR_ORVAN_DEVICE_RESPONSE_INVALID"},
      {"401 with a message", Answer{401, R"({"message":"who are you"})"},
       "ERR_ORVAN_DEVICE_PAGINATION"},
  };
  PingWatch errorCallbacks(
      httpExchangeProbe(listenPort_,
                        "POST /sigfox/error HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            std::string(kCallbackSecret) +
                            "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}",
                        201, ""),
      std::chrono::milliseconds(100));
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    platform_.setLookupAnswers({fault.answer});
    const auto answer = post("/sigfox/data", R"({"device":"CB01","data":"000511","time":1})",
                             std::string("Bearer ") + kCallbackSecret);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(nlohmann::json::parse(answer->body, nullptr, false).value("code", ""), fault.code)
        << answer->body;
    platform_.setLookupAnswers({Answer{200, envelope}});
    const auto healthy = post("/sigfox/data", R"({"device":"CB01","data":"000511","time":1})",
                              std::string("Bearer ") + kCallbackSecret);
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 201);
    EXPECT_EQ(healthy->body, kHandled);
  }
  EXPECT_EQ(framesOf(kCalling), std::size(faults));
  errorCallbacks.stop();
  EXPECT_THAT(errorCallbacks.failures(), IsEmpty());
  EXPECT_GT(errorCallbacks.answered(), 0u);
}

}  // namespace
}  // namespace faults
