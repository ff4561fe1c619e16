/*
 * Checks both Sigfox creation paths, from the body sent to whether the platform gets a
 * confirmation. The first two tests call the body builders and isAlreadyRegistered directly,
 * without a network. The others run registerSigfoxDevice or registerSigfoxV2Device against a fake
 * Sigfox whose answers a test can set beforehand, and then compare registrations(), the ids
 * confirmed to the platform, with what the answer permits. They also look at the log records or
 * the standard output, and some check that no PAC shows up there.
 */
#include "gateway/register_sigfox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/register_test_support.h"

namespace gateway {
namespace {

using fakes::Answer;
using testing::RegistrationTest;

// Matches only while the fixture's configuration names device type "5f1e", which the handler puts
// in the path.
constexpr std::string_view kBulkCreatePath = "/api/devicetypes/5f1e/devices/bulk/create/async";

TEST(SigfoxCreationBodyTest, VersionOneAndTwoBodiesAreWrittenInTheirOrder) {
  Configuration config;
  config.SifgoxPrefix = "orvan";
  config.ProductCertificate = "P_0004_AB12_01";
  config.DeviceTypeID = "5f1e";
  DeviceRegisterStruct device;
  device.Euid = "1A2B";
  device.Pac = "PAC0001";
  const json::EncodeResult v1 = newSigfoxDeviceFor(config, device).Marshal();
  ASSERT_TRUE(v1.ok());
  // Whole strings are compared, so reordering jsonMembers() fails the test as surely as a wrong
  // value.
  EXPECT_EQ(v1.text, R"({"prefix":"orvan","ids":[{"id":"1A2B","pac":"PAC0001"}],)"
                     R"("productCertificate":"P_0004_AB12_01"})");
  const json::EncodeResult v2 = json::encode(createSigfoxDeviceFor(config, device));
  ASSERT_TRUE(v2.ok());
  // "activable" is the name on the wire, though the C++ member is Activatable; the three flags
  // come from the struct's defaults.
  EXPECT_EQ(v2.text, R"({"id":"1A2B","name":"orvan-1A2B","activable":true,"automaticRenewal":true,)"
                     R"("productCertificate":{"key":"P_0004_AB12_01"},"prototype":false,)"
                     R"("deviceTypeId":"5f1e","pac":"PAC0001"})");
  // The PAC must be sent but not printed: json::notPrinted keeps it out of printV while encode,
  // above, still writes it.
  EXPECT_EQ(json::printV(createSigfoxDeviceFor(config, device)).find("PAC0001"), std::string::npos);
}

TEST(AlreadyRegisteredTest, NeedsStatus400AndABodyErrorOnHexId) {
  // Puts an unrelated item first, so a match is found only if the search goes past the first item.
  auto reply = [](std::string type, std::string field) {
    sigfoxErrorMessage message;
    message.Errors = {sigfoxError{"query", "limit", "bad"},
                      sigfoxError{std::move(type), std::move(field), "taken"}};
    return message;
  };
  EXPECT_TRUE(isAlreadyRegistered(400, reply("body", "hexId")));
  // The cases below each change one thing: status, field, letter case of the type, letter case of
  // the field, and finally no items at all.
  EXPECT_FALSE(isAlreadyRegistered(409, reply("body", "hexId")));
  EXPECT_FALSE(isAlreadyRegistered(400, reply("body", "pac")));
  EXPECT_FALSE(isAlreadyRegistered(400, reply("Body", "hexId")));
  EXPECT_FALSE(isAlreadyRegistered(400, reply("body", "hexid")));
  EXPECT_FALSE(isAlreadyRegistered(400, sigfoxErrorMessage{}));
}

class SigfoxV1RegistrationTest : public RegistrationTest {};

TEST_F(SigfoxV1RegistrationTest, PostsTheBulkCreationAndConfirmsIt) {
  // The handler is called directly, so kind 3 plays no part here; 31 is the id expected in
  // registrations().
  registerSigfoxDevice(context_.get(), record(device(31, 3, "1A2B31")));
  const auto requests = sigfox_.peer().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kBulkCreatePath);
  EXPECT_EQ(requests[0].body, R"({"prefix":"orvan","ids":[{"id":"1A2B31","pac":"secret-pac-31"}],)"
                              R"("productCertificate":"P_0004_AB12_01"})");
  // The expected value comes from the same helper, so this proves which credentials are used, not
  // how they are encoded.
  EXPECT_EQ(requests[0].header("Authorization"),
            basicAuthorization(context_.config().SigfoxUsername, context_.config().SigfoxPassword));
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{31}));
  const std::string& out = stdoutText();
  // starts_with fixes the order too: the URL line is printed before the request, the status line
  // after the answer.
  EXPECT_TRUE(out.starts_with("Sigfox URL:> " + sigfox_.url() + std::string(kBulkCreatePath) +
                              "\nregisterSigfoxDevice - response Status: 200 OK\n"))
      << out;
  EXPECT_NE(out.find("\nresponse Body: {\"total\":1,\"jobId\":\"job\"}\n"), std::string::npos);
  EXPECT_FALSE(shown("secret-pac-31"));
}

TEST_F(SigfoxV1RegistrationTest, OnlyA2xxAnswerIsConfirmed) {
  struct Case {
    int status;
    bool confirmed;
  };
  // 200 and 299 are the ends of the accepted range. The last four cases are refused, which gives
  // the count of 4 further down.
  const std::vector<Case> cases = {{200, true},  {201, true},  {204, true},  {299, true},
                                   {304, false}, {400, false}, {401, false}, {500, false}};
  std::vector<std::int64_t> expected;
  for (const Case& c : cases) {
    // 204 and 304 answers carry no body.
    const bool bodiless = c.status == 204 || c.status == 304;
    sigfox_.peer().onPrefix("POST", "/api/devicetypes/",
                            Answer{c.status, bodiless ? "" : R"({"pac":"x1"})"});
    // The status doubles as the device id, so registrations() lists the accepted statuses
    // themselves: 200, 201, 204, 299.
    registerSigfoxDevice(context_.get(), record(device(c.status, 3, "1A2B")));
    if (c.confirmed) expected.push_back(c.status);
  }
  EXPECT_EQ(registrations(), expected);
  EXPECT_EQ(printed("Could not add new device to Sigfox\n"), 4u);
  const std::string& out = stdoutText();
  EXPECT_NE(out.find("registerSigfoxDevice - response Status: 500 Internal Server Error\n"),
            std::string::npos);
  EXPECT_NE(out.find(R"(response Body: {"pac":"xxxxx"})"), std::string::npos);
}

TEST_F(SigfoxV1RegistrationTest, ATransportFailureIsAnErrorRecordAndNotConfirmed) {
  context_.mutableContext().sigfoxV1Base = unreachableUrl();
  registerSigfoxDevice(context_.get(), record(device(32, 3, "1A2B32")));
  EXPECT_TRUE(registrations().empty());
  const std::vector<std::string> errors = log_.messages("error");
  ASSERT_EQ(errors.size(), 1u);
  // Only the start is compared, as the URL and the error text that follow can vary from run to
  // run.
  EXPECT_TRUE(errors[0].starts_with("Could not register device [1A2B32] with Sigfox [Post \""))
      << errors[0];
}

class SigfoxV2RegistrationTest : public RegistrationTest {
 protected:
  void answerCreation(Answer answer) { sigfox_.peer().on("POST", "/devices/", std::move(answer)); }
  void registerDevice(std::int64_t id = 41) {
    registerSigfoxV2Device(context_.get(), record(device(id, 3, "1A2B41")));
  }
};

TEST_F(SigfoxV2RegistrationTest, PostsTheCreationAndConfirmsA201) {
  // No answer is set, so this relies on the fixture's default for "/devices/", a 201 with
  // {"id":"created"}.
  registerDevice();
  const auto requests = sigfox_.peer().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/devices/");
  EXPECT_EQ(requests[0].body,
            R"({"id":"1A2B41","name":"orvan-1A2B41","activable":true,"automaticRenewal":true,)"
            R"("productCertificate":{"key":"P_0004_AB12_01"},"prototype":false,)"
            R"("deviceTypeId":"5f1e","pac":"secret-pac-41"})");
  EXPECT_EQ(requests[0].header("Authorization"),
            basicAuthorization(context_.config().SigfoxUsername, context_.config().SigfoxPassword));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{41}));
  const std::vector<std::string> debug = log_.messages("debug");
  // At least three, not exactly: sendSuccessfulRegistration adds its own debug records after
  // these. The assertion also guards the indexing below.
  ASSERT_GE(debug.size(), 3u);
  EXPECT_EQ(debug[0], "Sigfox device registration status [201 Created]");
  EXPECT_EQ(debug[1], R"(Response body: |{"id":"created"}|)");
  EXPECT_EQ(debug[2], "Successful device registration, updating device registration on Orvan.");
  EXPECT_TRUE(stdoutText().empty());
}

TEST_F(SigfoxV2RegistrationTest, AnAlreadyRegisteredDeviceIsConfirmedAfterAWarning) {
  answerCreation(Answer{
      400,
      R"({"message":"invalid","errors":[{"type":"body","field":"hexId","message":"taken"}]})"});
  registerDevice();
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{41}));
  EXPECT_EQ(log_.messages("error"),
            (std::vector<std::string>{"Failed to register device [1A2B41] with Sigfox. Status [400 "
                                      "Bad Request]"}));
  const nlohmann::json warning = log_.find("Device [1A2B41] already registered. Updating Orvan.");
  // A missing record is JSON null, from which "level" cannot be read, so the test stops here in
  // that case.
  ASSERT_FALSE(warning.is_null());
  EXPECT_EQ(warning["level"], "warn");
  EXPECT_EQ(warning["module"], "register");
}

TEST_F(SigfoxV2RegistrationTest, OtherRefusalsAreLoggedItemByItemAndNotConfirmed) {
  // Both items are of type "body" but neither is on "hexId", so the already-registered rule must
  // not apply.
  answerCreation(
      Answer{400, R"({"message":"invalid","errors":[{"type":"body","field":"pac",)"
                  R"("message":"wrong pac"},{"type":"body","field":"name","message":"long"}]})"});
  registerDevice();
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(log_.messages("error"),
            (std::vector<std::string>{
                "Failed to register device [1A2B41] with Sigfox. Status [400 Bad Request]",
                "Error message [invalid]", "Sub-error [Error of [body] on [pac]. [wrong pac]]",
                "Sub-error [Error of [body] on [name]. [long]]"}));
  EXPECT_TRUE(log_.messages("warn").empty());
}

TEST_F(SigfoxV2RegistrationTest, TheAlreadyRegisteredRuleNeedsStatus400) {
  answerCreation(Answer{
      500, R"({"message":"oops","errors":[{"type":"body","field":"hexId","message":"taken"}]})"});
  registerDevice();
  EXPECT_TRUE(registrations().empty());
  EXPECT_NE(log_.find("Error message [oops]"), nullptr);
}

TEST_F(SigfoxV2RegistrationTest, AnErrorBodyThatIsNotJsonIsLoggedMaskedAndNotConfirmed) {
  // Not JSON, yet it holds a "pac" member in its text, so the masking has to work without parsing
  // the body.
  answerCreation(Answer{502, R"(<html>"pac": "PAC-LEAK"</html>)"});
  registerDevice();
  EXPECT_TRUE(registrations().empty());
  const std::vector<std::string> errors = log_.messages("error");
  // Two records, because the handler returns after the failed decode and never reaches the message
  // and its items.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to register device [1A2B41] with Sigfox. Status [502 Bad Gateway]");
  EXPECT_TRUE(errors[1].starts_with(
      R"(Could not unmarshal error response |<html>"pac": "xxxxx"</html>|. )"))
      << errors[1];
  EXPECT_FALSE(shown("PAC-LEAK"));
}

TEST_F(SigfoxV2RegistrationTest, ATransportFailureIsLoggedAndNotConfirmed) {
  // Ends the exchange without a status, so the single record is the transport failure and no
  // "Failed to register" follows.
  answerCreation(Answer::closeWithoutAnswer());
  registerDevice();
  EXPECT_TRUE(registrations().empty());
  const std::vector<std::string> errors = log_.messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Could not register device [1A2B41] with Sigfox [Post \""))
      << errors[0];
}

}  // namespace
}  // namespace gateway
