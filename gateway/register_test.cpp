#include "gateway/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/register_test_support.h"

namespace gateway {
namespace {

using fakes::Answer;
using fakes::PlatformDevice;
using testing::RegistrationTest;

TEST(RegistrationRouteTest, ChoosesTheHandlerByKindAndConfiguration) {
  struct Case {
    std::int64_t communication;
    std::string loraWanNetwork;
    std::string sigfoxVersion;
    RegistrationRoute expected;
  };
  const std::vector<Case> cases = {
      {1, "", "", RegistrationRoute::PellWick},
      {2, "Fastnet", "", RegistrationRoute::Fastnet},
      {2, "Comsol", "", RegistrationRoute::Comsol},
      {2, "fastnet", "", RegistrationRoute::None},
      {2, "Comsol ", "", RegistrationRoute::None},
      {2, "", "", RegistrationRoute::None},
      {3, "", "v2", RegistrationRoute::SigfoxV2},
      {3, "", "V2", RegistrationRoute::SigfoxV1},
      {3, "", "v2x", RegistrationRoute::SigfoxV1},
      {3, "", "v1", RegistrationRoute::SigfoxV1},
      {3, "", "", RegistrationRoute::SigfoxV1},
      {4, "Fastnet", "", RegistrationRoute::Comsol},
      {4, "", "", RegistrationRoute::Comsol},
      {0, "Fastnet", "v2", RegistrationRoute::Unknown},
      {5, "Fastnet", "v2", RegistrationRoute::Unknown},
      {-1, "", "", RegistrationRoute::Unknown},
  };
  for (const Case& c : cases) {
    Configuration config;
    config.LoraWanNetwork = c.loraWanNetwork;
    config.SigfoxVersion = c.sigfoxVersion;
    EXPECT_EQ(registrationRouteFor(config, c.communication), c.expected)
        << "kind " << c.communication << " network '" << c.loraWanNetwork << "' version '"
        << c.sigfoxVersion << "'";
  }
}

TEST(FastnetBaseUrlTest, EnvironmentReplacesTheBuiltInBaseWhenNotEmpty) {
  auto lookup = [](std::optional<std::string> value) {
    return [value](const std::string& name) -> std::optional<std::string> {
      return name == "ORVAN_VEZO_FASTNET_BASE_URL" ? value : std::nullopt;
    };
  };
  EXPECT_EQ(fastnetBaseUrl(lookup(std::nullopt)), kFastnetBaseUrl);
  EXPECT_EQ(fastnetBaseUrl(lookup("")), kFastnetBaseUrl);
  EXPECT_EQ(fastnetBaseUrl(lookup("http://127.0.0.1:9")), "http://127.0.0.1:9");
  EXPECT_TRUE(std::string(kFastnetBaseUrl).starts_with("https://"));
}

TEST(FastnetCreationBodyTest, IsSevenHandLaidLinesWithEscapedValues) {
  Configuration config;
  config.FastNetClass = "A";
  config.BillingPackage = "pack \"gold\"";
  DeviceRegisterStruct device;
  device.Euid = "0004A30B001C0577";
  device.Appkey = "k\\1\n";
  EXPECT_EQ(fastnetCreationBody(config, device, "dev_77"),
            "{\n"
            "\t\t\"eui\": \"0004A30B001C0577\",\n"
            "\t\t\"name\": \"dev_77\",\n"
            "\t\t\"app_key\": \"k\\\\1\\n\",\n"
            "\t\t\"class\": \"A\",\n"
            "\t\t\"billing_package\": \"pack \\\"gold\\\"\"\n"
            "\t}");
}

TEST(UnmarshalResultStructTest, ReadsTheDeviceListAndTellsAbsentFromEmpty) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::size_t> devices;
  };
  const std::vector<Case> cases = {
      {R"({"rc":200,"result":[{"DeviceId":7,"euid":"AB"},{"DeviceId":8}]})", true, 2},
      {R"({"result":[]})", true, 0},
      {R"({"result":null})", true, std::nullopt},
      {R"({"rc":200})", true, std::nullopt},
      {R"({"RESULT":[{"DeviceId":1}]})", true, 1},
      {R"({"result":{"DeviceId":1}})", false, {}},
      {R"({"result":[{"DeviceId":"7"}]})", false, {}},
      {R"([1,2])", false, {}},
      {"<html>busy</html>", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    ResultStruct out;
    const json::DecodeResult decoded = UnmarshalResultStruct(c.body, out);
    EXPECT_EQ(decoded.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(out.Devices.has_value(), c.devices.has_value()) << c.body;
      if (out.Devices && c.devices) {
        EXPECT_EQ(out.Devices->size(), *c.devices) << c.body;
      }
    }
  }
}

TEST(LoraDeviceNameTest, IsThePrefixAndTheLastTwoCharactersOfTheEuid) {
  testing::LogCapture log;
  Configuration config;
  config.DeviceName = "dev";
  DeviceRegisterStruct device;
  device.DeviceID = 41;
  device.Euid = "0004A30B001C0577";
  EXPECT_EQ(loraDeviceName(config, device), "dev_77");
  device.Euid = "AB";
  EXPECT_EQ(loraDeviceName(config, device), "dev_AB");
  EXPECT_TRUE(log.records().empty());

  for (const std::string euid : {"", "7"}) {
    device.Euid = euid;
    EXPECT_EQ(loraDeviceName(config, device), std::nullopt);
  }
  const std::vector<nlohmann::json> records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["level"], "error");
  EXPECT_EQ(records[1]["module"], "register");
  EXPECT_EQ(records[1]["deviceID"], 41);
  EXPECT_NE(records[1]["message"].get<std::string>().find("[41]"), std::string::npos);
}

class PendingRegistrationTest : public RegistrationTest {
 protected:
  void pass() { getDeviceRegisterList(context_.get(), networks_); }
};

TEST_F(PendingRegistrationTest, AsksThePlatformWithItsHeadersAndCountsTheDevices) {
  platform_.setPendingRegistrations({});
  pass();
  expectOneListRequest(kPendingRegistrationPath);
  EXPECT_EQ(log_.count("Checking for new deivces to register..."), 1u);
  const nlohmann::json counted = log_.find("We have [0] devices(s) to register on Orvan.");
  ASSERT_FALSE(counted.is_null());
  EXPECT_EQ(counted["level"], "info");
  EXPECT_EQ(counted["module"], "register");
}

TEST_F(PendingRegistrationTest, ListsThatCannotBeReadEndTheStepWithoutARecord) {
  const std::vector<std::string> bodies = {
      R"({"rc":200,"result":null})",
      R"({"rc":200})",
      R"({"result":{"DeviceId":1}})",
      R"({"result":"none"})",
      "not json at all",
      R"({"result":[{"DeviceId":1,)",
      R"({"result":[{"DeviceId":1,"DeviceCommunication":"1"}]})"};
  for (const std::string& body : bodies) {
    platform_.peer().on("*", std::string(kPendingRegistrationPath), Answer{200, body});
    pass();
  }
  EXPECT_EQ(platform_.requestsTo(kPendingRegistrationPath).size(), bodies.size());
  for (const std::string& message : log_.messages()) {
    EXPECT_EQ(message.find("devices(s) to register"), std::string::npos) << message;
  }
  EXPECT_TRUE(log_.messages("error").empty());
  EXPECT_TRUE(registrations().empty());
}

TEST_F(PendingRegistrationTest, AFailedListRequestIsAnErrorRecord) {
  context_.config().OrvanURL = unreachableUrl();
  pass();
  const std::vector<nlohmann::json> records = log_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["level"], "error");
  EXPECT_EQ(records[1]["module"], "register");
  EXPECT_TRUE(records[1]["message"].get<std::string>().starts_with(
      "Could not retrieve pending registration requests from Orvan. [Get \"http://127.0.0.1:"));
}

TEST_F(PendingRegistrationTest, TheListsDebugRecordIsIndentedAndHidesDeviceKeys) {
  platform_.setPendingRegistrations({device(7, 1, "0004A30B001C0577")});
  pass();
  const std::vector<nlohmann::json> records = log_.records();
  ASSERT_GE(records.size(), 2u);
  const std::string shownList = records[1]["message"];
  EXPECT_TRUE(shownList.starts_with("{\n\t\"rc\": 200,")) << shownList;
  EXPECT_NE(shownList.find("\"appkey\": \"xxxxx\""), std::string::npos) << shownList;
  EXPECT_NE(shownList.find("\"pac\": \"xxxxx\""), std::string::npos) << shownList;
  EXPECT_NE(shownList.find("\"appid\": \"app-7\""), std::string::npos) << shownList;
  EXPECT_FALSE(shown("secret-appkey-7"));
  EXPECT_FALSE(shown("secret-pac-7"));
}

TEST_F(PendingRegistrationTest, EachDeviceGoesToItsNetworkInListOrder) {
  platform_.setPendingRegistrations({device(1, 1, "PW01"), device(2, 2, "0004A30B001C0502"),
                                     device(3, 3, "1A2B03"), device(4, 4, "0004A30B001C0504"),
                                     device(5, 9, "XX05")});
  pass();
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(fastnet_.creationRequests().size(), 1u);
  EXPECT_EQ(sigfox_.peer().requestCount(), 1u);
  EXPECT_EQ(thingpark_.creationRequests().size(), 1u);
  EXPECT_EQ(log_.count("Handle device registration. EUID: [PW01], device type [11]"), 1u);
  EXPECT_EQ(log_.count("Handle device registration. EUID: [XX05], device type [19]"), 1u);
  const nlohmann::json unknown = log_.find("Unknown device type: [19] for EUID: [XX05]");
  ASSERT_FALSE(unknown.is_null());
  EXPECT_EQ(unknown["level"], "warn");
  EXPECT_EQ(unknown["module"], "register");
  EXPECT_NE(log_.find("We have [5] devices(s) to register on Orvan."), nullptr);
}

TEST_F(PendingRegistrationTest, LoRaDevicesWaitWhenNoNetworkIsNamed) {
  context_.config().LoraWanNetwork = "fastnet";
  platform_.setPendingRegistrations({device(2, 2, "0004A30B001C0502")});
  pass();
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(fastnet_.peer().requestCount(), 0u);
  EXPECT_EQ(thingpark_.peer().requestCount(), 0u);
  EXPECT_TRUE(log_.messages("warn").empty());
  EXPECT_TRUE(log_.messages("error").empty());
}

TEST_F(PendingRegistrationTest, AFailingDeviceDoesNotStopTheOthers) {
  fastnet_.setCreationAnswerFor("0004A30B001C0502", Answer{500, R"({"error":"boom"})"});
  context_.config().SigfoxVersion = "v2";
  sigfox_.peer().on("POST", "/devices/", Answer::closeWithoutAnswer());
  platform_.setPendingRegistrations({device(2, 2, "0004A30B001C0502"), device(3, 3, "1A2B03"),
                                     device(6, 2, "7"), device(1, 1, "PW01"),
                                     device(8, 2, "0004A30B001C0508")});
  pass();
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{1, 8}));
  EXPECT_EQ(fastnet_.creationRequests().size(), 2u);
  EXPECT_NE(stdoutText().find("Could not add new device to Fastnet\n"), std::string::npos);
}

class ConfirmationTest : public RegistrationTest {};

TEST_F(ConfirmationTest, PostsTheDeviceIdWithThePlatformsHeaders) {
  sendSuccessfulRegistration(context_.get(), 4711);
  const auto posts = platform_.requestsTo(kRegisteredPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, R"({"DeviceId":4711})");
  EXPECT_EQ(posts[0].header("Authorization"), generateOrvanHeader(context_.config()));
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // The trailing blank of "no-cache " is optional white space on the wire.
  EXPECT_TRUE(posts[0].header("Cache-Control").starts_with("no-cache"));
  EXPECT_EQ(
      log_.messages("debug"),
      (std::vector<std::string>{"Success sending SuccessfulRegistration message to orvan "
                                "server...",
                                "Response status [200 OK]", R"(Response body [{"rc":200}])"}));
}

TEST_F(ConfirmationTest, OnlyTheStatusText200OkCountsAsSuccess) {
  struct Case {
    Answer answer;
    std::string status;
  };
  const std::vector<Case> cases = {{Answer{200, "", {}, "Fine"}, "200 Fine"},
                                   {Answer{201, ""}, "201 Created"},
                                   {Answer{500, R"({"pac":"PAC9"})"}, "500 Internal Server Error"}};
  for (const Case& c : cases) {
    platform_.peer().on("*", std::string(kRegisteredPath), c.answer);
    sendSuccessfulRegistration(context_.get(), 1);
    EXPECT_NE(log_.find("Response status [" + c.status + "]"), nullptr) << c.status;
  }
  EXPECT_EQ(log_.count("Error sending SuccessfulRegistration message to orvan server..."), 3u);
  EXPECT_EQ(log_.count("Success sending SuccessfulRegistration message to orvan server..."), 0u);
  EXPECT_NE(log_.find(R"(Response body [{"pac":"xxxxx"}])"), nullptr);
}

TEST_F(ConfirmationTest, ATransportFailureIsAnErrorRecord) {
  platform_.peer().on("*", std::string(kRegisteredPath), Answer::closeWithoutAnswer());
  sendSuccessfulRegistration(context_.get(), 1);
  const std::vector<nlohmann::json> errors = [&] {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& r : log_.records()) {
      if (r["level"] == "error") found.push_back(r);
    }
    return found;
  }();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["module"], "register");
  EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with(
      "Could not send SuccessfulRegistration message to orvan server. [Post \""));
}

TEST_F(RegistrationTest, PellWickDevicesAreConfirmedAtOnceWithoutTheirKeysInTheRecord) {
  registerPellwickDevice(context_.get(), record(device(12, 1, "PW12")));
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{12}));
  const std::vector<std::string> debug = log_.messages("debug");
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug[0], "Register new PellWick device. [{12  1  11 PW12 app-12  0 0 true []}]");
  EXPECT_FALSE(shown("secret-"));
}

class FastnetRegistrationTest : public RegistrationTest {
 protected:
  void registerDevice(const PlatformDevice& d) {
    registerLoRaDevice(context_.get(), networks_.fastnetBase, record(d));
  }
};

TEST_F(FastnetRegistrationTest, CreatesTheMoteByteForByteAndConfirmsOn201) {
  registerDevice(device(21, 2, "0004A30B001C0577"));
  const auto creations = fastnet_.creationRequests();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].method, "POST");
  EXPECT_EQ(creations[0].path, std::string("/rest/2.0/apps/") + testing::kFastnetAppEui + "/motes");
  EXPECT_EQ(creations[0].body,
            "{\n\t\t\"eui\": \"0004A30B001C0577\",\n\t\t\"name\": \"dev_77\",\n"
            "\t\t\"app_key\": \"secret-appkey-21\",\n\t\t\"class\": \"A\",\n"
            "\t\t\"billing_package\": \"basic-pack\"\n\t}");
  expectFastnetHeaders(creations[0]);
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{21}));

  const std::string& out = stdoutText();
  EXPECT_TRUE(out.starts_with("URL:> " + fastnet_.url() + "/rest/2.0/apps/" +
                              testing::kFastnetAppEui + "/motes\n"))
      << out;
  EXPECT_NE(out.find("registerLoRaDevice - response Status: 201 Created\n"), std::string::npos);
  EXPECT_NE(out.find("response Headers: map["), std::string::npos);
  EXPECT_NE(out.find("Content-Type:[application/json]"), std::string::npos);
  EXPECT_NE(out.find(R"(response Body: {"app_key":"xxxxx","billing_package":"basic-pack")"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Could not add"), std::string::npos);
  EXPECT_FALSE(shown("secret-appkey-21"));
  EXPECT_FALSE(shown(testing::kFastnetApiKey));
}

TEST_F(FastnetRegistrationTest, AnyStatusBut201IsNotConfirmed) {
  for (const int status : {200, 202, 400, 409, 500}) {
    fastnet_.setCreationAnswer(Answer{status, R"({"error":"no"})"});
    registerDevice(device(status, 2, "0004A30B001C0577"));
  }
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(printed("Could not add new device to Fastnet\n"), 5u);
  EXPECT_NE(stdoutText().find("registerLoRaDevice - response Status: 200 OK\n"), std::string::npos);
}

TEST_F(FastnetRegistrationTest, ATransportFailureIsAnErrorRecordAndNotConfirmed) {
  registerLoRaDevice(context_.get(), unreachableUrl(), record(device(22, 2, "0004A30B001C0577")));
  EXPECT_TRUE(registrations().empty());
  const std::vector<std::string> errors = log_.messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Could not register device [0004A30B001C0577] with Fastnet ["))
      << errors[0];
  EXPECT_EQ(stdoutText().find("response Status"), std::string::npos);
}

TEST_F(FastnetRegistrationTest, TheTracedUrlNeverShowsAPasswordOfTheBase) {
  const std::string base = "http://ops:base-pass@" + fastnet_.url().substr(7);
  registerLoRaDevice(context_.get(), base, record(device(24, 2, "0004A30B001C0577")));
  EXPECT_EQ(fastnet_.creationRequests().size(), 1u);
  EXPECT_TRUE(stdoutText().starts_with("URL:> http://ops:xxxxx@127.0.0.1:")) << stdoutText();
  EXPECT_FALSE(shown("base-pass"));
}

TEST_F(FastnetRegistrationTest, AnEuidTooShortToNameTheDeviceIsSkipped) {
  registerDevice(device(23, 2, "7"));
  EXPECT_EQ(fastnet_.peer().requestCount(), 0u);
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(log_.messages("error").size(), 1u);
}

}  // namespace
}  // namespace gateway
