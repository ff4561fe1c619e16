// End-to-end: the real gateway's registration and deletion steps against the fake platform,
// Sigfox, Fastnet and ThingPark.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_fastnet.h"
#include "tests/fakes/fake_thingpark.h"
#include "tests/gateway/e2e_fixture.h"

namespace gateway_e2e {
namespace {

using fakes::Answer;
using fakes::occurrences;
using fakes::PlatformDevice;
using fakes::RecordedRequest;

constexpr const char* kAppEui = "70B3D57ED0000001";
constexpr const char* kFastnetApiKey = "fastnet-api-key-9";
// The value holds characters that form encoding reserves (&, +, = and /), so a token request that
// sent it raw would arrive split or altered and fail the body comparison below.
constexpr const char* kThingParkSecret = "tp&secret+=/9";
// It has to stay last in the list of pending deletions. Deletions follow registrations within a
// pass, so once this id is confirmed the registrations of that pass have ended too. Its
// communication value 3 is one whose deletion is confirmed without a network call, so no fake's
// answer can hold it back.
constexpr std::int64_t kSentinel = 999;  // the last pending deletion: its confirmation ends a pass

// These are string views, which have no operator+ with a string or a literal, hence the
// std::string(...) around them wherever a request line is put together.
constexpr std::string_view kDevicePath = fakes::FakePlatformIot::kDevicePath;
constexpr std::string_view kRegisterPath = fakes::FakePlatformIot::kRegisterPath;
constexpr std::string_view kRegisteredPath = fakes::FakePlatformIot::kRegisteredPath;
constexpr std::string_view kDeletePendingPath = fakes::FakePlatformIot::kDeletePendingPath;
constexpr std::string_view kDeletedPath = fakes::FakePlatformIot::kDeletedPath;

// Starts the gateway against four fakes, with settings that let both LoRa networks and Sigfox
// work. Tests change settings_, the pending lists and the fakes' answers before start(), then use
// waitForPasses() to learn that a pass is over before they look at what the fakes recorded.
class RegistrationE2E : public GatewayE2E {
 protected:
  RegistrationE2E() {
    settings_["DeviceName"] = "dev";
    settings_["BillingPackage"] = "basic-pack";
    settings_["FastNetClass"] = "A";
    settings_["DeviceTypeID"] = "5f1e";
    settings_["ProductCertificate"] = "P_0004_AB12_01";
    settings_["SifgoxPrefix"] = "orvan";
    settings_["ComsolURL"] = thingpark_.deviceApiUrl();
    settings_["ComsolTokenURL"] = thingpark_.tokenUrl();
    settings_["ComsolThingParkProfile"] = "orvan-profile";
    settings_["ComsolThingParkLogin"] = "gateway@orvan";
    settings_["ComsolThingParkSecret"] = kThingParkSecret;
    settings_["LoraWanNetwork"] = "Fastnet";
    settings_["FastnetAppEui"] = kAppEui;
    settings_["FastnetAPIKey"] = kFastnetApiKey;
    // The Fastnet address reaches the gateway through the environment, while the ThingPark
    // addresses above are ordinary settings.
    environment_["ORVAN_VEZO_FASTNET_BASE_URL"] = fastnet_.url();
    // The client id is the profile and the login joined by a slash; the settings carry the two
    // halves separately.
    thingpark_.expectCredentials("orvan-profile/gateway@orvan", kThingParkSecret);
    // With this default, a test that sets only registrations can still wait for a pass. A test
    // that sets its own deletions replaces the list and must put the sentinel at its end again.
    platform_.setPendingDeletions({pending(kSentinel, 3, "5E471")});
  }

  // A pending device that the platform lists as not registered yet.
  static PlatformDevice pending(std::int64_t id, std::int64_t communication, std::string euid) {
    PlatformDevice d = fakes::pendingDevice(id, communication, std::move(euid));
    d.registered = false;
    return d;
  }

  // Waits until the sentinel's deletion has been confirmed `passes` times.
  bool waitForPasses(std::size_t passes = 1) const {
    // A pass that never reaches the sentinel makes this false after the time limit, so callers
    // wrap it in ASSERT_TRUE.
    return fakes::waitUntil(
        [&] {
          const std::vector<std::int64_t> ids = platform_.confirmedIds(kDeletedPath);
          // The fake goes on listing the same devices after they are confirmed, so the sentinel
          // turns up once per pass: three confirmations of 999 mean three passes. The comparison
          // is >= because a fast loop may finish more passes between two checks.
          return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), kSentinel)) >= passes;
        },
        std::chrono::seconds(20));
  }

  // The platform's requests as "METHOD path" (and the DeviceId of a confirmation).
  std::vector<std::string> platformSequence() {
    std::vector<std::string> sequence;
    for (const RecordedRequest& request : platform_.peer().requests()) {
      std::string entry = request.method + " " + request.path;
      // With exceptions turned off, an empty or non-JSON body gives a discarded value that is no
      // object, so a GET is listed by method and path alone. A confirmation with the body
      // {"DeviceId":11} gets " 11" added.
      const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("DeviceId")) {
        entry += " " + std::to_string(body["DeviceId"].get<std::int64_t>());
      }
      sequence.push_back(entry);
    }
    return sequence;
  }

  // One pass over a pending device of every kind, at the debug level.
  void runMixedPass() {
    // Devices 1 to 4 cover the four known communication values and can succeed. Device 5 has an
    // EUID of one character and device 6 an unknown communication value, so both must be skipped
    // without a confirmation.
    platform_.setPendingRegistrations({pending(1, 1, "PW0001"), pending(2, 2, "0004A30B001C0502"),
                                       pending(3, 3, "1A2B03"), pending(4, 4, "0004A30B001C0504"),
                                       pending(5, 2, "7"), pending(6, 9, "XX06")});
    // Of these, 11, 12 and the sentinel are confirmed; 13 and 14, with communication values 1 and
    // 4, are not.
    platform_.setPendingDeletions({pending(11, 2, "0004A30B001C0511"), pending(12, 3, "1A2B12"),
                                   pending(13, 1, "PW0013"), pending(14, 4, "0004A30B001C0514"),
                                   pending(kSentinel, 3, "5E471")});
    start();
    // ASSERT_TRUE needs a function that returns void, so this helper cannot hand back a result.
    ASSERT_TRUE(waitForPasses());
  }

  // Both fakes are constructed before the constructor body runs, which reads their URLs into the
  // settings and the environment.
  fakes::FakeFastnet fastnet_;
  fakes::FakeThingPark thingpark_;
};

TEST_F(RegistrationE2E, APassCollectsThenRegistersThenDeletesAndConfirmsEachSuccess) {
  runMixedPass();
  const std::string collect = "GET " + std::string(kDevicePath);
  const std::string registered = "POST " + std::string(kRegisteredPath);
  const std::string deleted = "POST " + std::string(kDeletedPath);
  // The whole sequence is compared, so it also proves what is absent: no confirmation for 5, 6, 13
  // or 14, and no request out of order. Each confirmation follows the order of the pending list.
  EXPECT_EQ(platformSequence(),
            (std::vector<std::string>{
                collect, "GET " + std::string(kRegisterPath), registered + " 1", registered + " 2",
                registered + " 3", registered + " 4", "GET " + std::string(kDeletePendingPath),
                deleted + " 11", deleted + " 12", deleted + " " + std::to_string(kSentinel)}));

  const auto motes = fastnet_.creationRequests();
  ASSERT_EQ(motes.size(), 1u);
  EXPECT_EQ(motes[0].path, std::string("/rest/2.0/apps/") + kAppEui + "/motes");
  // The body is compared byte for byte, tabs and line breaks included, so an equivalent JSON text
  // laid out differently would fail. The name is the DeviceName setting, an underscore and the
  // last two characters of the EUID: "dev" and "...0502" give "dev_02". This is why an EUID
  // shorter than two characters cannot be registered.
  EXPECT_EQ(motes[0].body,
            "{\n\t\t\"eui\": \"0004A30B001C0502\",\n\t\t\"name\": \"dev_02\",\n"
            "\t\t\"app_key\": \"secret-appkey-2\",\n\t\t\"class\": \"A\",\n"
            "\t\t\"billing_package\": \"basic-pack\"\n\t}");
  EXPECT_EQ(motes[0].header("Authorization"), std::string("APIKEY ") + kFastnetApiKey);

  const auto sigfox = sigfox_.peer().requests();
  // The single request is the creation of device 3. The deletions of 12 and of the sentinel are
  // confirmed to the platform without any call to Sigfox.
  ASSERT_EQ(sigfox.size(), 1u);
  EXPECT_EQ(sigfox[0].path, "/api/devicetypes/5f1e/devices/bulk/create/async");
  EXPECT_EQ(sigfox[0].body, R"({"prefix":"orvan","ids":[{"id":"1A2B03","pac":"secret-pac-3"}],)"
                            R"("productCertificate":"P_0004_AB12_01"})");
  EXPECT_EQ(sigfox[0].header("Authorization"), kSigfoxAuthorization);

  const auto tokens = thingpark_.tokenRequests();
  ASSERT_EQ(tokens.size(), 1u);
  // Slash, @, &, + and = must arrive percent-encoded: a raw & would end the field early and a raw
  // + would be read as a blank.
  EXPECT_EQ(tokens[0].body,
            "grant_type=client_credentials&client_id=orvan-profile%2Fgateway%40orvan"
            "&client_secret=tp%26secret%2B%3D%2F9");
  const auto things = thingpark_.creationRequests();
  ASSERT_EQ(things.size(), 1u);
  EXPECT_EQ(things[0].body, R"({"name":"dev_04","EUI":"0004A30B001C0504","activationType":"OTAA",)"
                            R"("deviceProfileId":"ADRF/DEMO.1","applicationEUI":"app-4",)"
                            R"("applicationKey":"secret-appkey-4"})");
  EXPECT_EQ(things[0].header("Authorization"), "Bearer tp-token-1");

  const auto removed = fastnet_.deletionRequests();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].path, std::string("/rest/2.0/apps/") + kAppEui + "/motes/0004A30B001C0511");

  // The sequence check above guards this loop against an empty list, for which it would check
  // nothing.
  for (const RecordedRequest& confirmation : platform_.requestsTo(kRegisteredPath)) {
    EXPECT_EQ(confirmation.header("Authorization"), kOrvanAuthorization);
    EXPECT_EQ(confirmation.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(platform_.requestsTo(kDeletedPath)[0].body, R"({"DeviceId":11})");

  // The lookup gives null when no record has this message, so the null check has to come before
  // the module is read.
  const nlohmann::json shortEuid = gateway_->record(
      "Could not register LoRa device [5]: its EUID [7] is shorter than two characters.");
  ASSERT_FALSE(shortEuid.is_null());
  EXPECT_EQ(shortEuid["module"], "register");
  EXPECT_FALSE(gateway_->record("Unknown device type: [19] for EUID: [XX06]").is_null());
  // The counts are of the listed devices, not of the successes: six are announced though four
  // register, and the five deletions include the sentinel.
  EXPECT_FALSE(gateway_->record("We have [6] devices(s) to register on Orvan.").is_null());
  EXPECT_FALSE(gateway_->record("We have [5] devices(s) to delete from Orvan.").is_null());
}

TEST_F(RegistrationE2E, EachNetworkCallIsTracedOnStandardOutput) {
  runMixedPass();
  const std::string out = gateway_->standardOutput();
  const std::string motes = fastnet_.url() + "/rest/2.0/apps/" + kAppEui + "/motes";
  EXPECT_NE(out.find("URL:> " + motes + "\nregisterLoRaDevice - response Status: 201 Created\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Sigfox URL:> " + sigfox_.url() +
                     "/api/devicetypes/5f1e/devices/bulk/create/async\n"
                     "registerSigfoxDevice - response Status: 200 OK\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("getComsolToken - response: {200 OK HTTP/1.1 map["), std::string::npos);
  EXPECT_NE(out.find("Comsol URL:> " + thingpark_.deviceApiUrl() +
                     "/devices\n\nregisterComsolDevice - response Status: 201 Created\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("URL:> " + motes +
                     "/0004A30B001C0511\n"
                     "deleteLoRaDevice - response Status: 200 OK\n"),
            std::string::npos)
      << out;
  // The four are the creations at Fastnet, Sigfox and ThingPark and the deletion at Fastnet. The
  // token reply is traced in another form, "response: {", and is not counted.
  EXPECT_EQ(occurrences(out, "response Headers: map["), 4u);
  EXPECT_EQ(occurrences(out, "response Body: "), 4u);
  // Device 5 does produce a log record that starts with "Could not", so this also shows that log
  // records are kept apart from standard output.
  EXPECT_EQ(out.find("Could not"), std::string::npos) << out;
}

TEST_F(RegistrationE2E, NoSecretOrDeviceKeyReachesStandardOutputOrStandardError) {
  runMixedPass();
  const std::string shown = gateway_->standardOutput() + gateway_->standardError();
  // The fakes echo the device keys in their replies, as careless peers would.
  EXPECT_NE(shown.find("\"app_key\":\"xxxxx\""), std::string::npos);
  // Finding the masked fields proves that the reply bodies were printed at all; without that, the
  // searches below could pass on empty output.
  EXPECT_NE(shown.find("\"applicationKey\":\"xxxxx\""), std::string::npos);
  // Dropping six characters, the length of "Basic ", leaves the encoded credentials, so they are
  // found even if printed without their scheme.
  const std::string orvanBasic = std::string(kOrvanAuthorization).substr(6);
  const std::string sigfoxBasic = std::string(kSigfoxAuthorization).substr(6);
  // The ThingPark secret is searched for both raw and percent-encoded, as it appears in the form
  // body. The last three entries are prefixes without a number, so they match the token or key of
  // any device.
  for (const std::string& secret :
       {std::string(kOrvanPassword), orvanBasic, std::string(kSigfoxPassword), sigfoxBasic,
        std::string(kFastnetApiKey), std::string(kThingParkSecret),
        std::string("tp%26secret%2B%3D%2F9"), std::string("tp-token-"),
        std::string("secret-appkey-"), std::string("secret-pac-")}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RegistrationE2E, RefusalsAreNotConfirmedAndDoNotStopTheOthers) {
  // A 2xx status is not enough. A creation at Fastnet or ThingPark answered with 200 instead of
  // 201 counts as refused, and so does a deletion at Fastnet answered with 204 instead of 200.
  fastnet_.setCreationAnswerFor("0004A30B001C0521", Answer{200, R"({"eui":"0004A30B001C0521"})"});
  sigfox_.peer().onPrefix("POST", "/api/devicetypes/", Answer{500, R"({"message":"down"})"});
  thingpark_.setCreationAnswerFor("0004A30B001C0523", Answer{200, R"({"ref":"x"})"});
  fastnet_.setDeletionAnswerFor("0004A30B001C0531", Answer{204, ""});
  platform_.setPendingRegistrations({pending(21, 2, "0004A30B001C0521"), pending(22, 3, "1A2B22"),
                                     pending(23, 4, "0004A30B001C0523"),
                                     pending(24, 2, "0004A30B001C0524"),
                                     pending(25, 4, "0004A30B001C0525"), pending(26, 1, "PW0026")});
  platform_.setPendingDeletions({pending(31, 2, "0004A30B001C0531"),
                                 pending(32, 2, "0004A30B001C0532"),
                                 pending(kSentinel, 3, "5E471")});
  start();
  ASSERT_TRUE(waitForPasses());
  // Devices 24 and 25 use the same networks as the refused 21 and 23 and come after them, so one
  // refusal does not close a network for the rest of the pass.
  EXPECT_EQ(platform_.confirmedIds(kRegisteredPath), (std::vector<std::int64_t>{24, 25, 26}));
  EXPECT_EQ(platform_.confirmedIds(kDeletedPath), (std::vector<std::int64_t>{32, kSentinel}));
  const std::string out = gateway_->standardOutput();
  EXPECT_EQ(occurrences(out, "Could not add new device to Fastnet\n"), 1u);
  EXPECT_EQ(occurrences(out, "Could not add new device to Sigfox\n"), 1u);
  EXPECT_EQ(occurrences(out, "Could not delete from Fastnet\n"), 1u);
  EXPECT_NE(out.find("registerSigfoxDevice - response Status: 500 Internal Server Error\n"),
            std::string::npos);
  EXPECT_NE(out.find("deleteLoRaDevice - response Status: 204 No Content\n"), std::string::npos);
}

TEST_F(RegistrationE2E, SigfoxVersion2ConfirmsCreatedAndAlreadyRegisteredDevices) {
  settings_["SigfoxVersion"] = "v2";
  // Three outcomes are played by id: 1A2B41 is created, 1A2B42 gets a 400 that names the field
  // hexId, and 1A2B43 a 400 that names pac. Only the error on hexId is taken to mean that the
  // device already exists, so 41 and 42 are confirmed and 43 is not.
  sigfox_.peer().on("POST", "/devices/", [](const RecordedRequest& request) {
    const std::string id = nlohmann::json::parse(request.body).value("id", "");
    if (id == "1A2B41") return Answer{201, R"({"id":"1A2B41"})"};
    const std::string field = id == "1A2B42" ? "hexId" : "pac";
    return Answer{400, R"({"message":"invalid","errors":[{"type":"body","field":")" + field +
                           R"(","message":"bad"}]})"};
  });
  platform_.setPendingRegistrations(
      {pending(41, 3, "1A2B41"), pending(42, 3, "1A2B42"), pending(43, 3, "1A2B43")});
  start();
  ASSERT_TRUE(waitForPasses());
  EXPECT_EQ(platform_.confirmedIds(kRegisteredPath), (std::vector<std::int64_t>{41, 42}));
  const auto creations = sigfox_.peer().requests();
  // Version 2 sends one request per device, unlike the bulk creation of version 1.
  ASSERT_EQ(creations.size(), 3u);
  EXPECT_EQ(creations[0].path, "/devices/");
  EXPECT_EQ(creations[0].body,
            R"({"id":"1A2B41","name":"orvan-1A2B41","activable":true,"automaticRenewal":true,)"
            R"("productCertificate":{"key":"P_0004_AB12_01"},"prototype":false,)"
            R"("deviceTypeId":"5f1e","pac":"secret-pac-41"})");
  EXPECT_FALSE(gateway_->record("Device [1A2B42] already registered. Updating Orvan.").is_null());
  EXPECT_FALSE(gateway_->record("Sub-error [Error of [body] on [pac]. [bad]]").is_null());
  EXPECT_EQ(gateway_->standardOutput().find("Sigfox URL:>"), std::string::npos);
}

TEST_F(RegistrationE2E, AnyOtherSigfoxVersionRegistersThroughVersion1) {
  // The capital letter is the point: the setting is compared exactly, so "V2" is not "v2" and
  // falls back to version 1.
  settings_["SigfoxVersion"] = "V2";
  platform_.setPendingRegistrations({pending(44, 3, "1A2B44")});
  start();
  ASSERT_TRUE(waitForPasses());
  const auto creations = sigfox_.peer().requests();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].path, "/api/devicetypes/5f1e/devices/bulk/create/async");
  EXPECT_EQ(platform_.confirmedIds(kRegisteredPath), (std::vector<std::int64_t>{44}));
}

TEST_F(RegistrationE2E, LoRaDevicesRegisterAtThingParkWhenComsolIsNamedAndAreDeletedAtFastnet) {
  // The setting moves only the creation of devices with communication value 2. Their deletion
  // still goes to Fastnet, as device 52 shows.
  settings_["LoraWanNetwork"] = "Comsol";
  platform_.setPendingRegistrations({pending(51, 2, "0004A30B001C0551")});
  platform_.setPendingDeletions(
      {pending(52, 2, "0004A30B001C0552"), pending(kSentinel, 3, "5E471")});
  start();
  ASSERT_TRUE(waitForPasses());
  EXPECT_EQ(thingpark_.creationRequests().size(), 1u);
  EXPECT_TRUE(fastnet_.creationRequests().empty());
  EXPECT_EQ(platform_.confirmedIds(kRegisteredPath), (std::vector<std::int64_t>{51}));
  ASSERT_EQ(fastnet_.deletionRequests().size(), 1u);
  EXPECT_EQ(platform_.confirmedIds(kDeletedPath), (std::vector<std::int64_t>{52, kSentinel}));
}

TEST_F(RegistrationE2E, LoRaDevicesWaitWhenTheNetworkNameDoesNotMatchExactly) {
  settings_["LoraWanNetwork"] = "fastnet";
  // Device 53 comes first and device 54 is still confirmed, so an unmatched network name leaves
  // its device pending without holding up the next one.
  platform_.setPendingRegistrations({pending(53, 2, "0004A30B001C0553"), pending(54, 1, "PW54")});
  start();
  ASSERT_TRUE(waitForPasses());
  EXPECT_EQ(fastnet_.peer().requestCount(), 0u);
  EXPECT_EQ(thingpark_.peer().requestCount(), 0u);
  EXPECT_EQ(platform_.confirmedIds(kRegisteredPath), (std::vector<std::int64_t>{54}));
}

TEST_F(RegistrationE2E, TheThingParkTokenIsAskedForOnceAndAgainAfterARefusal) {
  settings_["PollFreqMinute"] = -1;  // passes follow each other at once
  platform_.setPendingRegistrations(
      {pending(61, 4, "0004A30B001C0561"), pending(62, 4, "0004A30B001C0562")});
  start();
  // Three passes over two devices make at least six creations, all served by one token, so the
  // token outlives both the device and the pass.
  ASSERT_TRUE(waitForPasses(3));
  EXPECT_EQ(thingpark_.tokenRequests().size(), 1u);
  EXPECT_GE(thingpark_.creationRequests().size(), 6u);

  thingpark_.revokeTokens();
  ASSERT_TRUE(fakes::waitUntil([&] { return thingpark_.tokenRequests().size() >= 2; },
                               std::chrono::seconds(20)));
  // Counted after the second token request. Six more creations, three passes' worth, give a
  // needless third token request time to show before the exact count is checked.
  const std::size_t creations = thingpark_.creationRequests().size();
  ASSERT_TRUE(
      fakes::waitUntil([&] { return thingpark_.creationRequests().size() >= creations + 6; },
                       std::chrono::seconds(20)));
  EXPECT_EQ(thingpark_.tokenRequests().size(), 2u);
  const auto all = thingpark_.creationRequests();
  EXPECT_EQ(all.back().header("Authorization"), "Bearer tp-token-2");
  EXPECT_FALSE(
      gateway_
          ->record(
              "ThingPark refused the access token. A new one is requested for the next device.")
          .is_null());
}

TEST_F(RegistrationE2E, PendingListsThatCannotBeReadNeverStopTheLoop) {
  settings_["PollFreqMinute"] = -1;
  platform_.peer().on("*", std::string(kRegisterPath), Answer{200, "<html>busy</html>"});
  // Three kinds of unreadable reply: an object where a list is expected, bytes that are not HTTP,
  // and a null result. Waiting for five requests takes the loop past all three.
  platform_.peer().on("*", std::string(kDeletePendingPath),
                      std::vector<Answer>{Answer{200, R"({"result":{"DeviceId":1}})"},
                                          Answer::rawBytes("not http\r\n\r\n"),
                                          Answer{200, R"({"rc":200,"result":null})"}});
  start();
  ASSERT_TRUE(platform_.waitForRequestsTo(kDeletePendingPath, 5));
  // Registrations are fetched before deletions in each pass, so five deletion requests imply at
  // least as many registration requests.
  EXPECT_GE(platform_.requestsTo(kRegisterPath).size(), 5u);
  // The zero wait only asks whether the process has already ended.
  EXPECT_FALSE(gateway_->waitForExit(std::chrono::milliseconds(0)).has_value());
  for (const nlohmann::json& record : gateway_->records()) {
    const std::string message = record.value("message", "");
    // This text is common to both messages that count pending devices; neither may appear when no
    // list was read, not even with a count of zero.
    EXPECT_EQ(message.find("devices(s) to"), std::string::npos) << message;
  }
  // The lambda is called on the spot and gives the first matching record, or a null value if there
  // is none. The assertion after it must stay ahead of the lookup, since reading a key from a
  // constant null value throws.
  const nlohmann::json failure = [&] {
    for (const nlohmann::json& record : gateway_->records()) {
      if (record.value("message", "").starts_with("Could not retrieve pending deletion")) {
        return record;
      }
    }
    return nlohmann::json();
  }();
  ASSERT_FALSE(failure.is_null());
  EXPECT_EQ(failure["module"], "delete");
  EXPECT_TRUE(platform_.confirmedIds(kRegisteredPath).empty());
  // The lone object with DeviceId 1 must not be treated as a list of one, so nothing is confirmed
  // for it.
  EXPECT_TRUE(platform_.confirmedIds(kDeletedPath).empty());
}

}  // namespace
}  // namespace gateway_e2e
