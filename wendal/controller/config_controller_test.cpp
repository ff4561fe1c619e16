#include "wendal/controller/config_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_platform.h"
#include "wendal/controller/controller_test_support.h"
#include "wendal/controller/setup.h"

namespace controller {
namespace {

using controller_test::claimsFor;
using controller_test::kKeyId;
using controller_test::tokenFor;
using controller_test::tokenForClaims;
using fakes::callNames;
using fakes::FakePlatform;
using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::logLine;

fakes::FakeKey platformKey(std::string keyId, std::string swVersion, std::optional<bool> allowACL) {
  fakes::FakeKey key;
  key.keyId = std::move(keyId);
  key.userId = "user-1";
  key.boxNo = "box-9";
  key.validated = true;
  key.swVersion = std::move(swVersion);
  key.commsInterface = "BT";
  key.allowACL = allowACL;
  return key;
}

// The config route on a real server, with the real key service going through a real pool to the
// fake platform.
class ConfigControllerTest : public controller_test::PlatformControllerTest {
 protected:
  ConfigControllerTest() {
    platform_.putKey(platformKey(kKeyId, "1.0", true));
    SetupConfigController(web_, keyApi(), config_, keyService_);
    serve();
  }

  web::testing::RawResponse sync(const std::string& body,
                                 const std::string& contentType = "application/json",
                                 const std::string& token = tokenFor(kKeyId)) {
    return post("/config", body, contentType, token);
  }

  // The answer's members, after checking its form and that its time lies within the request.
  nlohmann::json syncAnswer(const std::string& body) {
    const std::int64_t before = web::unixSecondsNow();
    const auto response = sync(body);
    const std::int64_t after = web::unixSecondsNow();
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.headers.get("Content-Type"), web::kJsonContentType);
    const nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
    EXPECT_TRUE(answer.is_object()) << response.body;
    if (!answer.is_object()) return {};
    std::vector<std::string> keys;
    for (const auto& item : answer.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("aclEnabled", "manualMode", "time"));  // nlohmann sorts them
    EXPECT_EQ(response.body.find("{\"time\":"), 0u) << "members out of order: " << response.body;
    EXPECT_GE(answer["time"].get<std::int64_t>(), before);
    EXPECT_LE(answer["time"].get<std::int64_t>(), after);
    EXPECT_EQ(answer["manualMode"], false);
    return answer;
  }

  nlohmann::json keyLoginNotification() const {
    const auto logged = platform_.received(PlatformCall::LogEvent);
    EXPECT_EQ(logged.size(), 1u);
    return logged.empty() ? nlohmann::json() : logged[0].json();
  }
};

TEST_F(ConfigControllerTest, RecordsLoginPositionAndNewVersionThenAnswersTheClock) {
  const auto answer =
      syncAnswer(R"({"id":"K1","version":"1.1","longitude":12.5,"latitude":-0.25})");

  EXPECT_EQ(answer["aclEnabled"], true);
  EXPECT_THAT(callNames(platform_.calls()),
              ElementsAre("GetKey", "LogEvent", "UpdateKeyPosition", "UpdateKey"));
  const auto login = keyLoginNotification();
  EXPECT_EQ(login["notificationId"], 24);
  EXPECT_EQ(login["keyId"], kKeyId);
  EXPECT_EQ(login["longitude"], 12.5);
  EXPECT_EQ(login["latitude"], -0.25);
  const auto position = platform_.received(PlatformCall::UpdateKeyPosition).at(0);
  EXPECT_EQ(position.queryValue("keyId"), kKeyId);
  EXPECT_EQ(position.queryValue("lon"), "12.500000");
  EXPECT_EQ(position.queryValue("lat"), "-0.250000");
  // The update carries the platform's key with only the version changed.
  const auto update = platform_.received(PlatformCall::UpdateKey).at(0).json();
  EXPECT_EQ(update["keyId"], kKeyId);
  EXPECT_EQ(update["swVersion"], "1.1");
  EXPECT_EQ(update["boxNo"], "box-9");
  EXPECT_EQ(platform_.key(kKeyId)->swVersion, "1.1");
}

TEST_F(ConfigControllerTest, AnEmptyBodyLogsInWithTheTokensKeyAndClearsTheVersion) {
  syncAnswer("{}");

  EXPECT_THAT(callNames(platform_.calls()), ElementsAre("GetKey", "LogEvent", "UpdateKey"));
  const auto login = keyLoginNotification();
  EXPECT_EQ(login["keyId"], kKeyId);
  EXPECT_EQ(login["longitude"], 0);
  EXPECT_EQ(login["latitude"], 0);
  EXPECT_EQ(platform_.received(PlatformCall::UpdateKey).at(0).json()["swVersion"], "");
}

TEST_F(ConfigControllerTest, PlatformCallsFollowWhatTheBodyHolds) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> calls;
    std::optional<std::string> lon;  // the position update's query, when one is made
    std::optional<std::string> lat;
  };
  const Case cases[] = {
      {"same version, no position", R"({"version":"1.0"})", {"GetKey", "LogEvent"}, {}, {}},
      {"longitude only", R"({"version":"1.0","longitude":3.5})", {"GetKey", "LogEvent"}, {}, {}},
      {"latitude only", R"({"version":"1.0","latitude":3.5})", {"GetKey", "LogEvent"}, {}, {}},
      {"null coordinates",
       R"({"version":"1.0","longitude":null,"latitude":null})",
       {"GetKey", "LogEvent"},
       {},
       {}},
      {"zero position",
       R"({"version":"1.0","longitude":0,"latitude":0})",
       {"GetKey", "LogEvent", "UpdateKeyPosition"},
       "0.000000",
       "0.000000"},
      {"version differs in case",
       R"({"version":"1.0-RC"})",
       {"GetKey", "LogEvent", "UpdateKey"},
       {},
       {}},
      {"members matched without case",
       R"({"VERSION":"1.0","Longitude":1,"LATITUDE":2})",
       {"GetKey", "LogEvent", "UpdateKeyPosition"},
       "1.000000",
       "2.000000"},
      {"unknown members ignored",
       R"({"version":"1.0","colour":"red","extra":{"a":[1,2]}})",
       {"GetKey", "LogEvent"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.clearReceived();
    platform_.putKey(platformKey(kKeyId, "1.0", true));

    syncAnswer(c.body);

    EXPECT_EQ(callNames(platform_.calls()), c.calls);
    const auto positions = platform_.received(PlatformCall::UpdateKeyPosition);
    if (c.lon) {
      ASSERT_EQ(positions.size(), 1u);
      EXPECT_EQ(positions[0].queryValue("lon"), c.lon);
      EXPECT_EQ(positions[0].queryValue("lat"), c.lat);
    }
  }
}

TEST_F(ConfigControllerTest, AKeyLogsInAndUpdatesOnlyInItsOwnNameWhateverIdTheBodyGives) {
  platform_.putKey(platformKey("OTHER", "1.0", false));

  const auto answer = syncAnswer(R"({"id":"OTHER","version":"2.0","longitude":1,"latitude":2})");

  EXPECT_EQ(answer["aclEnabled"], true);  // the token's key
  EXPECT_EQ(platform_.received(PlatformCall::GetKey).at(0).pathValue, kKeyId);
  // The login record carries the token's key with the body's position.
  const auto login = keyLoginNotification();
  EXPECT_EQ(login["notificationId"], 24);
  EXPECT_EQ(login["keyId"], kKeyId);
  EXPECT_EQ(login["longitude"], 1);
  EXPECT_EQ(login["latitude"], 2);
  EXPECT_EQ(platform_.received(PlatformCall::UpdateKeyPosition).at(0).queryValue("keyId"), kKeyId);
  EXPECT_EQ(platform_.received(PlatformCall::UpdateKey).at(0).json()["keyId"], kKeyId);
  EXPECT_EQ(platform_.key("OTHER")->swVersion, "1.0");
}

TEST_F(ConfigControllerTest, AclEnabledIsTheKeysFlag) {
  struct Case {
    const char* name;
    std::optional<bool> allowACL;
    bool aclEnabled;
  };
  for (const Case& c : {Case{"allowed", true, true}, Case{"refused", false, false},
                        Case{"absent", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    platform_.putKey(platformKey(kKeyId, "1.0", c.allowACL));

    // The body's own allowACL plays no part.
    const auto answer = syncAnswer(R"({"version":"1.0","allowACL":true})");

    EXPECT_EQ(answer["aclEnabled"], c.aclEnabled);
  }
}

TEST_F(ConfigControllerTest, AnUnknownKeyIsAnsweredKeyUnknownWithoutFurtherCalls) {
  struct Case {
    const char* name;
    std::string keyId;
    std::optional<fakes::Answer> lookup;  // scripted lookup answer; none: the key is unknown
  };
  const Case cases[] = {
      {"unknown key", "K9", std::nullopt},
      {"hostile key id", "../K1?x=1&y", std::nullopt},
      {"lookup fails", kKeyId, FakePlatform::rawBody(500, "boom")},
      {"rc not 200", kKeyId, FakePlatform::reply(200, 404, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.clearReceived();
    logs_.clear();
    if (c.lookup) platform_.answerOnce(PlatformCall::GetKey, *c.lookup);

    const auto response = sync(R"({"version":"2.0","longitude":1,"latitude":2})",
                               "application/json", tokenFor(c.keyId));

    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body,
              "{\"zarq\":\"KEY_UNKNOWN\",\"message\":\"not sure how this happened\"}\n");
    EXPECT_THAT(callNames(platform_.calls()), ElementsAre("GetKey"));
    EXPECT_EQ(platform_.received(PlatformCall::GetKey).at(0).pathValue, c.keyId);
    EXPECT_THAT(logs_.lines(),
                ElementsAre(logLine("error", "controller-config",
                                    "Could not find key with ID [" + c.keyId + "]")));
  }
}

TEST_F(ConfigControllerTest, FailedUpdatesStillGetTheAnswer) {
  platform_.answerAlways(PlatformCall::LogEvent, FakePlatform::rawBody(500, "down"));
  platform_.answerAlways(PlatformCall::UpdateKeyPosition, FakePlatform::rawBody(500, "down"));
  platform_.answerAlways(PlatformCall::UpdateKey, FakePlatform::rawBody(500, "down"));

  const auto answer = syncAnswer(R"({"version":"1.1","longitude":1,"latitude":2})");

  EXPECT_EQ(answer["aclEnabled"], true);
  EXPECT_THAT(callNames(platform_.calls()),
              ElementsAre("GetKey", "LogEvent", "UpdateKeyPosition", "UpdateKey"));
}

TEST_F(ConfigControllerTest, BindFailuresAreTheBindersAnswersAndCallNothing) {
  const controller_test::BindCase cases[] = {
      {"empty body", "application/json", "", 400, "Request body can't be empty"},
      {"plain text", "text/plain", "{}", 415, "Unsupported Media Type"},
      {"array instead of object", "application/json", R"([{"id":"K1"}])", 400,
       "Unmarshal type error: expected=dto.Key, got=array, field=, offset=1"},
      {"number for a text", "application/json", R"({"id":5})", 400,
       "Unmarshal type error: expected=string, got=number, field=id, offset=7"},
      {"text for a coordinate", "application/json", R"({"longitude":"east"})", 400,
       "Unmarshal type error: expected=float32, got=string, field=longitude, offset=19"},
      {"syntax error", "application/json", R"({"id":})", 400,
       "Syntax error: offset=7, error=invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();

    const auto response = sync(c.body, c.contentType);

    expectBindFailure(response, c, "controller-config", "event config body");
  }
  EXPECT_THAT(platform_.calls(), IsEmpty());
}

TEST_F(ConfigControllerTest, ATokenWithoutAKeyIdIsAServerErrorAfterTheBodyBinds) {
  const std::string token = tokenForClaims(claimsFor(nullptr));

  const auto bound = sync(R"({"version":"1.1"})", "application/json", token);
  // The body is bound before the key id is read.
  const auto unbound = sync("", "application/json", token);

  EXPECT_EQ(bound.status, 500);
  EXPECT_EQ(bound.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(unbound.status, 400);
  EXPECT_EQ(unbound.body, "{\"message\":\"Request body can't be empty\"}\n");
  EXPECT_THAT(platform_.calls(), IsEmpty());
}

}  // namespace
}  // namespace controller
