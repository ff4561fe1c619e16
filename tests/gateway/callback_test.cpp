// Sigfox callbacks on the real gateway's listener: both routes, releases through both Sigfox
// versions, the callback secret, and what is logged.

#include <string>
#include <vector>

#include "tests/gateway/e2e_fixture.h"

namespace gateway_e2e {
namespace {

using fakes::Answer;

// Whole bodies are compared against these three texts, so key order and spacing count as much as
// the words. The same 201 body answers a data callback whether or not a frame went out.
constexpr std::string_view kDisengaged =
    R"({"message":"disengage handled successfully","code":"SUCCESS"})";
constexpr std::string_view kHandled =
    R"({"message":"callback handled successfully","code":"SUCCESS"})";
constexpr std::string_view kUnauthorized =
    R"({"message":"unauthorized callback","code":"ERR_UNAUTHORIZED"})";

using CallbackTest = GatewayE2E;

// Follows one data callback from the listener through the device lookup to the posted frame. The
// device is registered before the gateway starts, so the lookup finds it.
TEST_F(CallbackTest, DataCallbackPostsTheFramesOfAKnownDevice) {
  platform_.setRegisteredDevices({device(11, "CB01", "")});
  start();
  ASSERT_TRUE(waitForListener());
  const auto answer =
      post("/sigfox/data", R"({"device":"CB01","data":"000511","time":1700000123,"snr":"-1.25"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(answer->body, kHandled);
  // The frames were posted before the answer was written.
  const auto frames = platform_.frames();
  ASSERT_EQ(frames.size(), 1u);
  // Only the tail of the frame is pinned. It shows two conversions: "time" arrives as the number
  // 1700000123 and leaves as a string, while "snr" arrives as the string "-1.25" and leaves as a
  // number.
  EXPECT_TRUE(
      frames[0].ends_with(R"("meta_info":{"serial":"CB01","device_type":"Sigfox",)"
                          R"("message_type":"Alert Frame","received":"1700000123","snr":-1.25}})"))
      << frames[0];
  const auto lookups = platform_.lookupRequests();
  ASSERT_EQ(lookups.size(), 1u);
  // The identifier from the callback becomes the euid filter, and the page is limited to one
  // device.
  EXPECT_EQ(lookups[0].target, "/orvanservice/iot/device?euid=CB01&offset=0&limit=1");
  EXPECT_EQ(lookups[0].header("Authorization"), kOrvanAuthorization);
}

// Three callbacks that lead to no frame: an unregistered device, a lookup reply of the wrong shape
// and a body that is not JSON. Only the first still gets a 201.
TEST_F(CallbackTest, DataCallbackAnswersForUnknownDevicesAndPlatformFaults) {
  start();
  ASSERT_TRUE(waitForListener());
  const auto unknown = post("/sigfox/data", R"({"device":"NOBODY","data":"000511","time":1})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 201);
  EXPECT_EQ(unknown->body, kHandled);
  // The reply is the same as for a known device, so the log record is the only sign that the data
  // was dropped.
  EXPECT_TRUE(gateway_->waitForRecord(
      "Data callback received on a device [NOBODY] that does NOT exist on this Orvan."));

  // Status and rc both say 200, but "result" is a plain string instead of device data. The gateway
  // must judge the content and answer 500.
  platform_.setLookupAnswers({Answer{200, R"({"rc":200,"result":"x"})"}});
  const auto pagination = post("/sigfox/data", R"({"device":"NOBODY","data":"000511","time":1})");
  ASSERT_TRUE(pagination);
  EXPECT_EQ(pagination->status, 500);
  EXPECT_EQ(pagination->body,
            R"({"message":"device pagination error","code":"ERR_ORVAN_DEVICE_PAGINATION"})");

  // The space after \x02 ends the hex escape; a hex digit there would be read as part of it.
  const auto garbage = post("/sigfox/data", "\x01\x02 not json at all");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 500);  // the lookup still runs, with an empty identifier
  EXPECT_TRUE(platform_.frames().empty());
}

TEST_F(CallbackTest, ErrorCallbackReleasesThroughVersionOne) {
  start();
  ASSERT_TRUE(waitForListener());
  const auto answer = post("/sigfox/error", R"({"sourceId":"ERR/1"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, kDisengaged);
  const auto releases = sigfox_.disengageV1Requests();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].method, "GET");
  // The slash in "ERR/1" is sent as %2F, which keeps the identifier one path segment. The log
  // record below shows it unescaped.
  EXPECT_EQ(releases[0].target, "/api/devices/ERR%2F1/disengage");
  EXPECT_EQ(releases[0].header("Authorization"), kSigfoxAuthorization);
  EXPECT_TRUE(sigfox_.disengageV2Requests().empty());
  EXPECT_TRUE(
      gateway_->waitForRecord("Successfully disengaged sequence number for Sigfox device [ERR/1]"));
}

TEST_F(CallbackTest, ErrorCallbackReleasesThroughVersionTwoForAnyVersionText) {
  // Even the text "v1" selects version two, which is a POST to /devices/... instead of version
  // one's GET to /api/devices/...
  settings_["SigfoxVersion"] = "v1";
  // A 200 with an empty body does not count as a release in version two: the gateway logs a
  // failure with an empty message, yet the callback itself is still answered with 201.
  sigfox_.setDisengageV2Answer(Answer{200, ""});
  start();
  ASSERT_TRUE(waitForListener());
  const auto answer = post("/sigfox/error", R"({"sourceId":"ERR2"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  const auto releases = sigfox_.disengageV2Requests();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].method, "POST");
  EXPECT_EQ(releases[0].target, "/devices/ERR2/disengage");
  EXPECT_TRUE(
      gateway_->waitForRecord("Could NOT disengage sequence number for Sigfox device [ERR2]"));
  EXPECT_TRUE(gateway_->waitForRecord("Error message []"));
}

// A route without a trailing slash matches exactly, so neither a further segment nor a longer last
// word reaches a handler.
TEST_F(CallbackTest, OtherPathsAndLongerPathsAre404) {
  start();
  ASSERT_TRUE(waitForListener());
  for (const std::string path : {"/", "/sigfox", "/sigfox/data/extra", "/sigfox/errorx"}) {
    const auto answer = post(path, "{}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404) << path;
  }
  EXPECT_TRUE(platform_.lookupRequests().empty());
  EXPECT_TRUE(sigfox_.disengageV1Requests().empty());
}

TEST_F(CallbackTest, SubtreeRouteServesEveryPathBelowIt) {
  // The trailing slash turns the route into a prefix: /sigfox/data/device/42 is served here, while
  // /sigfox/data/extra gets a 404 under the route without it.
  settings_["SigfoxDataRoute"] = "/sigfox/data/";
  start();
  ASSERT_TRUE(waitForListener());
  const auto answer = post("/sigfox/data/device/42", R"({"device":"X","data":"00","time":1})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  // Device X is not registered, so the single lookup is what shows that the data handler ran.
  EXPECT_EQ(platform_.lookupRequests().size(), 1u);
}

TEST_F(CallbackTest, SecretGuardsBothRoutes) {
  settings_["SigfoxCallbackSecret"] = "callback-s3cret";
  platform_.setRegisteredDevices({device(11, "CB01", "")});
  start();
  ASSERT_TRUE(waitForListener());
  // Includes the right secret with one character added and the right secret without its scheme, so
  // neither a prefix match nor a bare value may pass.
  for (const std::string authorization :
       {"", "Bearer wrong", "Bearer callback-s3cret2", "callback-s3cret"}) {
    for (const std::string path : {"/sigfox/error", "/sigfox/data"}) {
      // The body carries the fields of both routes and names a registered device, which leaves the
      // authorization as the only reason for a refusal.
      const auto refused = post(
          path, R"({"sourceId":"CB01","device":"CB01","data":"000511","time":1})", authorization);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 401) << path << " " << authorization;
      EXPECT_EQ(refused->body, kUnauthorized);
    }
  }
  // The eight refusals must come before any outgoing call: no lookup, no release, no frame.
  EXPECT_TRUE(platform_.lookupRequests().empty());
  EXPECT_TRUE(sigfox_.disengageV1Requests().empty());
  EXPECT_TRUE(platform_.frames().empty());

  const auto data = post("/sigfox/data", R"({"device":"CB01","data":"000511","time":1})",
                         "Bearer callback-s3cret");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->status, 201);
  EXPECT_EQ(platform_.frames().size(), 1u);
  const auto error = post("/sigfox/error", R"({"sourceId":"CB01"})", "Bearer callback-s3cret");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 201);
  EXPECT_EQ(sigfox_.disengageV1Requests().size(), 1u);
  // Searching for the bare secret also catches the refused "callback-s3cret2", which contains it.
  EXPECT_EQ(gateway_->standardError().find("callback-s3cret"), std::string::npos);
}

// Everything a run writes, at the debug level, in both forms.
TEST_F(CallbackTest, NoSecretReachesTheOutput) {
  settings_["SigfoxCallbackSecret"] = "callback-s3cret";
  settings_["FastnetAPIKey"] = "fastnet-api-key";
  settings_["ComsolThingParkSecret"] = "thingpark-secret";
  fakes::PlatformDevice known = device(11, "CB01", "PAC-VALUE-1");
  known.appkey = "APPKEY-VALUE-1";
  platform_.setRegisteredDevices({known});
  sigfox_.setMessages("CB01", {fakes::SigfoxMessage{"CB01", 5, "000511", 1, "2"}});
  for (const std::string format : {"json", "pretty"}) {
    // The bracket in the proxy address is never closed, so the address cannot be parsed; its
    // password must stay out of whatever is logged about it. The gateway is still expected to
    // serve.
    start({"-level", "debug", "-format", format, "-proxy", "http://user:proxy-pa55@[bad"});
    ASSERT_TRUE(waitForListener());
    ASSERT_TRUE(post("/sigfox/error", R"({"sourceId":"CB01"})", "Bearer callback-s3cret"));
    ASSERT_TRUE(post("/sigfox/data", R"({"device":"CB01","data":"000511","time":1})",
                     "Bearer callback-s3cret"));
    ASSERT_TRUE(post("/sigfox/data", "{}", "Bearer nope"));
    // The fake platform outlives each gateway and keeps counting: two frames after the json run,
    // four after the pretty one.
    ASSERT_TRUE(platform_.waitForFrames(format == "json" ? 2 : 4));
    gateway_->kill();
    const std::string output = gateway_->standardError() + gateway_->standardOutput();
    // substr(6) drops as many characters as "Basic " has, so the encoded credentials are found
    // even where they appear without the scheme.
    for (const std::string& secret :
         {std::string(kOrvanPassword), std::string(kSigfoxPassword), std::string("callback-s3cret"),
          std::string("fastnet-api-key"), std::string("thingpark-secret"),
          std::string("proxy-pa55"), std::string("PAC-VALUE-1"), std::string("APPKEY-VALUE-1"),
          std::string(kOrvanAuthorization).substr(6),
          std::string(kSigfoxAuthorization).substr(6)}) {
      EXPECT_EQ(output.find(secret), std::string::npos) << format << ": " << secret;
    }
    // Guards the searches above: with debug records missing, they would pass without having tested
    // anything.
    EXPECT_NE(output.find("Sigfox data frame. ["), std::string::npos) << format;  // debug is on
  }
}

// The reply bodies that debug records show, from both Sigfox versions' releases and from the
// platform's answer to a frame, with device keys in them as careless peers would send.
TEST_F(CallbackTest, ReplyBodiesInRecordsShowNoDeviceKey) {
  // The replies below repeat these texts literally. Change both together, or the final searches
  // look for something that was never sent.
  constexpr std::string_view kAppkey = "APPKEY-IN-REPLY";
  constexpr std::string_view kPac = "PAC-IN-REPLY";
  struct Case {
    std::string version;
    Answer release;
    std::vector<std::string> records;  // besides the frame reply's
  };
  // Both keys must come out as "xxxxx", whatever their length. In version two the numeric "errors"
  // also makes the reply unreadable as an error, so the body is logged a second time, masked there
  // too.
  const std::vector<Case> cases = {
      {"",
       Answer{200, R"({"device":"CB01","pac":"PAC-IN-REPLY"})"},
       {R"(Disengage body: [{"device":"CB01","pac":"xxxxx"}])"}},
      {"v2",
       Answer{200, R"({"message":"no","errors":7,"pac":"PAC-IN-REPLY"})"},
       {R"(Disengage body: [{"message":"no","errors":7,"pac":"xxxxx"}])",
        R"(Could not unmarshal error response |{"message":"no","errors":7,"pac":"xxxxx"}|. )"}},
  };
  platform_.setRegisteredDevices({device(11, "CB01", "")});
  platform_.setUpdateAnswer(
      Answer{200, R"({"rc":200,"result":{"DeviceId":11,"appkey":"APPKEY-IN-REPLY"}})"});
  for (const Case& c : cases) {
    settings_["SigfoxVersion"] = c.version;
    // Both versions get the same reply, so the setting alone decides which one is called.
    sigfox_.setDisengageV1Answer(c.release);
    sigfox_.setDisengageV2Answer(c.release);
    start();
    ASSERT_TRUE(waitForListener());
    ASSERT_TRUE(post("/sigfox/error", R"({"sourceId":"CB01"})"));
    ASSERT_TRUE(post("/sigfox/data", R"({"device":"CB01","data":"000511","time":1})"));
    // This record belongs to the second callback, sent after the first was answered, so the
    // release records can be scanned below without a wait of their own.
    EXPECT_TRUE(gateway_->waitForRecord(
        R"(Response body: [{"rc":200,"result":{"DeviceId":11,"appkey":"xxxxx"}}])"))
        << c.version;
    for (const std::string& expected : c.records) {
      bool found = false;
      for (const nlohmann::json& record : gateway_->records()) {
        // Compares the start only, which leaves the parser's own error text after "|. " open. A
        // record without a message yields "" and matches nothing.
        found = found || record.value("message", "").starts_with(expected);
      }
      EXPECT_TRUE(found) << c.version << ": " << expected;
    }
    gateway_->kill();
    const std::string output = gateway_->standardError() + gateway_->standardOutput();
    EXPECT_EQ(output.find(kAppkey), std::string::npos) << c.version;
    EXPECT_EQ(output.find(kPac), std::string::npos) << c.version;
  }
}

}  // namespace
}  // namespace gateway_e2e
