// End-to-end: a request with a body reaches its peer at most once per attempt that the gateway
// makes, also when the peer reads it on a kept-alive connection and closes without answering; a
// peer that closes an idle connection between two requests costs nothing.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_thingpark.h"
#include "tests/gateway/e2e_fixture.h"

namespace gateway_e2e {
namespace {

using fakes::Answer;
using fakes::PlatformDevice;
using fakes::RecordedRequest;

constexpr std::string_view kUpdatePath = fakes::FakePlatformIot::kUpdatePath;
constexpr std::string_view kRegisterPath = fakes::FakePlatformIot::kRegisterPath;
constexpr std::string_view kRegisteredPath = fakes::FakePlatformIot::kRegisteredPath;
constexpr std::string_view kDeletedPath = fakes::FakePlatformIot::kDeletedPath;

const Answer kPlatformOk{200, R"({"rc":200})"};

// A whole answer that keeps the connection alive as far as its header says, after which the peer
// closes the connection: the next request finds it closed while idle.
Answer answeredThenClosed(int status, std::string_view reason, std::string_view body) {
  return Answer::rawBytes("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

PlatformDevice pending(std::int64_t id, std::int64_t communication, std::string euid) {
  PlatformDevice d = fakes::pendingDevice(id, communication, std::move(euid));
  d.registered = false;
  return d;
}

// What identifies one item in a request to the platform: the "received" time of a frame, the
// "DeviceId" of a confirmation.
std::string itemOf(const RecordedRequest& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return "?";
  if (body.contains("meta_info")) return body["meta_info"].value("received", "?");
  return body.contains("DeviceId") ? body["DeviceId"].dump() : "?";
}

// Three Sigfox messages of one device, one frame each, "received" 1, 2 and 3.
void threeFrames(fakes::FakePlatformIot& platform, fakes::FakeSigfox& sigfox) {
  platform.setRegisteredDevices({fakes::registeredSigfoxDevice(1, "1A2B", "PAC")});
  sigfox.setMessages("1A2B", {fakes::SigfoxMessage{"1A2B", 1, "000511", 1, ""},
                              fakes::SigfoxMessage{"1A2B", 2, "000511", 2, ""},
                              fakes::SigfoxMessage{"1A2B", 3, "000511", 3, ""}});
}

class SingleDeliveryE2E : public GatewayE2E {
 protected:
  SingleDeliveryE2E() {
    settings_["DeviceName"] = "dev";
    settings_["ComsolURL"] = thingpark_.deviceApiUrl();
    settings_["ComsolTokenURL"] = thingpark_.tokenUrl();
    settings_["ComsolThingParkProfile"] = "orvan-profile";
    settings_["ComsolThingParkLogin"] = "gateway@orvan";
    settings_["ComsolThingParkSecret"] = "tp-secret";
  }

  std::vector<std::string> itemsAt(std::string_view path) const {
    std::vector<std::string> items;
    for (const RecordedRequest& request : platform_.requestsTo(path)) {
      items.push_back(itemOf(request));
    }
    return items;
  }

  bool waitForItems(std::string_view path, std::size_t count) const {
    return fakes::waitUntil([&] { return itemsAt(path).size() >= count; },
                            std::chrono::seconds(20));
  }

  // The records whose message starts with `prefix`.
  std::vector<nlohmann::json> recordsStartingWith(std::string_view prefix) const {
    std::vector<nlohmann::json> found;
    for (nlohmann::json& record : gateway_->records()) {
      if (record.value("message", "").starts_with(prefix)) found.push_back(std::move(record));
    }
    return found;
  }

  bool waitForRecordStartingWith(std::string_view prefix) const {
    return fakes::waitUntil([&] { return !recordsStartingWith(prefix).empty(); },
                            std::chrono::seconds(20));
  }

  fakes::FakeThingPark thingpark_;
};

// Requests that go through clients with default settings, one per request, over the poll
// thread's kept-alive connection to the platform.
struct FreshClientCase {
  std::string name;
  std::string_view path;
  void (*arrange)(fakes::FakePlatformIot&, fakes::FakeSigfox&);
  std::string failure;  // the start of the error record of a lost answer
  std::string module;
};

void PrintTo(const FreshClientCase& c, std::ostream* out) {
  *out << c.name;
}

class LostAnswerOfAFreshClient : public SingleDeliveryE2E,
                                 public ::testing::WithParamInterface<FreshClientCase> {};

// The platform reads the second item and closes the kept-alive connection without answering:
// that item is lost with an error record, it is not sent again, and the third follows.
TEST_P(LostAnswerOfAFreshClient, IsNotSentAgainAndTheStepGoesOn) {
  const FreshClientCase& c = GetParam();
  c.arrange(platform_, sigfox_);
  platform_.peer().on("POST", std::string(c.path),
                      std::vector<Answer>{kPlatformOk, Answer::closeWithoutAnswer(), kPlatformOk});
  start();
  ASSERT_TRUE(waitForItems(c.path, 3));
  // The third item goes out only after the second one's exchange has ended.
  EXPECT_EQ(itemsAt(c.path), (std::vector<std::string>{"1", "2", "3"}));
  const auto requests = platform_.requestsTo(c.path);
  EXPECT_NE(requests.back().connection, requests[1].connection);

  ASSERT_TRUE(waitForRecordStartingWith(c.failure));
  const std::vector<nlohmann::json> failures = recordsStartingWith(c.failure);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["level"], "error");
  EXPECT_EQ(failures[0]["module"], c.module);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, LostAnswerOfAFreshClient,
    ::testing::Values(
        FreshClientCase{"FrameUploads", kUpdatePath, threeFrames,
                        "Could not send frame to Orvan. [", "orvan-iot"},
        FreshClientCase{
            "RegistrationConfirmations", kRegisteredPath,
            [](fakes::FakePlatformIot& platform, fakes::FakeSigfox&) {
              platform.setPendingRegistrations(
                  {pending(1, 1, "PW01"), pending(2, 1, "PW02"), pending(3, 1, "PW03")});
            },
            "Could not send SuccessfulRegistration message to orvan server. [", "register"},
        FreshClientCase{"DeletionConfirmations", kDeletedPath,
                        [](fakes::FakePlatformIot& platform, fakes::FakeSigfox&) {
                          platform.setPendingDeletions({pending(1, 3, "5E01"),
                                                        pending(2, 3, "5E02"),
                                                        pending(3, 3, "5E03")});
                        },
                        "Could not send SuccessfulDeletion message to orvan server. [", "delete"}),
    [](const ::testing::TestParamInfo<FreshClientCase>& info) { return info.param.name; });

using SingleDeliveryTest = SingleDeliveryE2E;

// The ThingPark token request, a POST with a body through the shared client: the first reply
// carries no token, so the second device asks again, on the kept-alive connection, and ThingPark
// reads that request and closes without answering. Two devices make two token requests.
TEST_F(SingleDeliveryTest, ALostTokenAnswerIsNotAskedForAgainInTheSameAttempt) {
  thingpark_.setTokenAnswers({Answer{200, R"({"token_type":"bearer"})"},
                              Answer::closeWithoutAnswer(),
                              Answer{200, R"({"access_token":"tp-late"})"}});
  platform_.setPendingRegistrations(
      {pending(71, 4, "0004A30B001C0571"), pending(72, 4, "0004A30B001C0572")});
  start();
  ASSERT_TRUE(fakes::waitUntil([&] { return thingpark_.creationRequests().size() >= 2; },
                               std::chrono::seconds(20)));
  const auto tokens = thingpark_.tokenRequests();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].connection, tokens[0].connection);  // the kept-alive one
  // The second device's creation still went out, without a token ("Bearer " as received: a
  // header value's trailing blank is not part of it).
  EXPECT_EQ(thingpark_.creationRequests()[1].header("Authorization"), "Bearer");

  constexpr std::string_view kFailure = "Could not request a ThingPark access token. [";
  ASSERT_TRUE(waitForRecordStartingWith(kFailure));
  const std::vector<nlohmann::json> failures = recordsStartingWith(kFailure);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["level"], "error");
  EXPECT_EQ(failures[0]["module"], "register");
  EXPECT_TRUE(platform_.confirmedIds(kRegisteredPath).empty());
}

// Every peer answers in full and then closes the connection while it is idle: the next request
// to it, a POST each time, goes out once on a new connection and succeeds. Between the close and
// the next request the gateway talks to another peer.
TEST_F(SingleDeliveryTest, PostsAfterAnIdleConnectionClosedGoOutOnceAndSucceed) {
  threeFrames(platform_, sigfox_);
  // The device page, then Sigfox's message page, then the frames.
  platform_.peer().on("GET", std::string(fakes::FakePlatformIot::kDevicePath),
                      answeredThenClosed(200, "OK",
                                         fakes::platformEnvelope(fakes::platformPage(
                                             {device(1, "1A2B", "PAC")}, 1000, 0))));
  // The pending list, then Sigfox's creation (version 1), then its confirmation.
  nlohmann::json waiting = nlohmann::json::array();
  for (const PlatformDevice& d : {pending(81, 3, "1A2B81"), pending(82, 4, "0004A30B001C0582"),
                                  pending(83, 3, "1A2B83"), pending(84, 4, "0004A30B001C0584")}) {
    waiting.push_back(d.toJson());
  }
  platform_.peer().on("GET", std::string(kRegisterPath),
                      answeredThenClosed(200, "OK", fakes::platformEnvelope(waiting)));
  // ThingPark: a token reply without a token; the first creation is refused and ThingPark closes
  // the connection; a Sigfox device follows; then the token request goes out again.
  thingpark_.setTokenAnswers(
      {Answer{200, R"({"token_type":"bearer"})"}, Answer{200, R"({"access_token":"tp-second"})"}});
  thingpark_.peer().on("POST", std::string(fakes::FakeThingPark::kDevicesPath),
                       std::vector<Answer>{answeredThenClosed(401, "Unauthorized", "{}"),
                                           Answer{201, R"({"ref":"x"})"}});
  start();
  ASSERT_TRUE(waitForItems(kRegisteredPath, 3));
  ASSERT_TRUE(waitForItems(kUpdatePath, 3));

  EXPECT_EQ(itemsAt(kUpdatePath), (std::vector<std::string>{"1", "2", "3"}));
  const auto pages = platform_.devicePageRequests();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(platform_.requestsTo(kUpdatePath)[0].connection, pages[0].connection);

  EXPECT_EQ(itemsAt(kRegisteredPath), (std::vector<std::string>{"81", "83", "84"}));
  EXPECT_NE(platform_.requestsTo(kRegisteredPath)[0].connection,
            platform_.requestsTo(kRegisterPath)[0].connection);

  const auto tokens = thingpark_.tokenRequests();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[1].connection, tokens[0].connection);
  const auto creations = thingpark_.creationRequests();
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[1].header("Authorization"), "Bearer tp-second");

  for (const nlohmann::json& record : gateway_->records()) {
    EXPECT_NE(record.value("level", ""), "error") << record.dump();
  }
}

}  // namespace
}  // namespace gateway_e2e
