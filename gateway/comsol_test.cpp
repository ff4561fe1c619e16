/*
 * Checks the ThingPark registration at three levels: the token request's form text, the decoding
 * of the token reply, and whole registrations against a fake ThingPark that records what it
 * receives. The registration tests prepare the fake's answers or the configuration first, register
 * devices, then look at the recorded requests, the confirmed ids, the log and the printed text.
 * Devices registered within one test share the stored token, so the order of the calls is part of
 * what is tested.
 */
#include "gateway/comsol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/register_test_support.h"

namespace gateway {
namespace {

using fakes::Answer;
using testing::RegistrationTest;

TEST(ComsolTokenFormTest, EachValueIsUrlFormEncoded) {
  struct Case {
    std::string profile, login, secret, form;
  };
  // The second case shows a space turned into "+" while "~", "_", "." and "-" stay as they are.
  // With profile and login empty, the joining slash still remains as "%2F". The last case escapes
  // a two-byte UTF-8 character byte by byte.
  const std::vector<Case> cases = {
      {"prof", "login", "s3cret",
       "grant_type=client_credentials&client_id=prof%2Flogin"
       "&client_secret=s3cret"},
      {"my prof", "a@b.c", "a&b+c=d e~_.-",
       "grant_type=client_credentials&client_id=my+prof%2Fa%40b.c&client_secret=a%26b%2Bc%3Dd+e~_."
       "-"},
      {"", "", "", "grant_type=client_credentials&client_id=%2F&client_secret="},
      {"p", "l", "\xC3\xA9%",
       "grant_type=client_credentials&client_id=p%2Fl&client_secret=%C3%A9%25"},
  };
  for (const Case& c : cases) {
    Configuration config;
    config.ComsolThingParkProfile = c.profile;
    config.ComsolThingParkLogin = c.login;
    config.ComsolThingParkSecret = c.secret;
    EXPECT_EQ(comsolTokenForm(config), c.form);
  }
}

TEST(ComsolTokenStructTest, OnlyTheAccessTokenMattersAndItIsNeverPrinted) {
  ComsolTokenStruct token;
  EXPECT_TRUE(UnmarshalComsolTokenStruct(
                  R"({"access_token":"abc","expires_in":60,"token_type":"bearer"})", token)
                  .ok());
  EXPECT_EQ(token.AccessToken, "abc");
  EXPECT_EQ(json::printV(token).find("abc"), std::string::npos);
  // A member of the wrong kind makes the decode fail, yet the access token is still filled in.
  // `getComsolToken` relies on this, as it takes the token without looking at the decode result.
  ComsolTokenStruct wrongKind;
  EXPECT_FALSE(
      UnmarshalComsolTokenStruct(R"({"access_token":"abc","expires_in":"soon"})", wrongKind).ok());
  EXPECT_EQ(wrongKind.AccessToken, "abc");
  ComsolTokenStruct notJson;
  EXPECT_FALSE(UnmarshalComsolTokenStruct("<html>", notJson).ok());
  EXPECT_EQ(notJson.AccessToken, "");
}

// Passes the same stored token to each registration, as the running gateway would, so a test can
// follow it from one device to the next.
class ComsolRegistrationTest : public RegistrationTest {
 protected:
  void registerDevice(std::int64_t id, std::string euid = "0004A30B001C0577") {
    registerComsolDevice(context_.get(), networks_.comsolToken, record(device(id, 4, euid)));
  }
};

TEST_F(ComsolRegistrationTest, AsksForATokenThenCreatesTheDeviceByteForByte) {
  // The credentials are given here in plain form, while the body checked below carries them
  // escaped.
  thingpark_.expectCredentials("orvan-profile/gateway@orvan", testing::kThingParkSecret);
  registerDevice(51);
  const auto tokens = thingpark_.tokenRequests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].body,
            "grant_type=client_credentials&client_id=orvan-profile%2Fgateway%40orvan"
            "&client_secret=tp%26secret%2B%3D%2F9");
  EXPECT_EQ(tokens[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokens[0].header("Accept"), "application/json");
  EXPECT_EQ(tokens[0].header("Cache-Control"), "no-cache");

  const auto creations = thingpark_.creationRequests();
  ASSERT_EQ(creations.size(), 1u);
  // Compared as one string, so the order of the members is fixed as well: it is the order in which
  // `jsonMembers` lists them. The name ends in "77", like the default EUID.
  EXPECT_EQ(creations[0].body,
            R"({"name":"dev_77","EUI":"0004A30B001C0577","activationType":"OTAA",)"
            R"("deviceProfileId":"ADRF/DEMO.1","applicationEUI":"app-51",)"
            R"("applicationKey":"secret-appkey-51"})");
  EXPECT_EQ(creations[0].header("Authorization"), "Bearer tp-token-1");
  EXPECT_EQ(creations[0].header("Accept"), "application/json");
  EXPECT_EQ(creations[0].header("Content-Type"), "application/json");
  EXPECT_EQ(creations[0].header("Cache-Control"), "no-cache");
  // The fetched token must end up in the caller's storage, or each device would ask for its own.
  EXPECT_EQ(networks_.comsolToken, "tp-token-1");
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{51}));

  const std::string& out = stdoutText();
  EXPECT_TRUE(out.starts_with("getComsolToken - response: {200 OK HTTP/1.1 map[")) << out;
  // The empty line between the URL and the status comes from the separate empty `printLine` call
  // before the reply trace.
  EXPECT_NE(out.find("\nComsol URL:> " + thingpark_.deviceApiUrl() +
                     "/devices\n\nregisterComsolDevice - response Status: 201 Created\n"),
            std::string::npos)
      << out;
  // The application key shows up masked in the output, although the request body above carried the
  // real one.
  EXPECT_NE(out.find(R"("applicationKey":"xxxxx")"), std::string::npos) << out;
  EXPECT_FALSE(shown("tp-token-1"));
  EXPECT_FALSE(shown(testing::kThingParkSecret));
  EXPECT_FALSE(shown("secret-appkey-51"));
}

// Three devices but one token request: the first finds the token empty, and the other two reuse
// what it stored.
TEST_F(ComsolRegistrationTest, TheTokenIsAskedForOnceAndKept) {
  registerDevice(52);
  registerDevice(53);
  registerDevice(54);
  EXPECT_EQ(thingpark_.tokenRequests().size(), 1u);
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{52, 53, 54}));
}

TEST_F(ComsolRegistrationTest, ARefusedTokenRequestLeavesTheTokenEmptyAndIsAskedAgain) {
  // These differ from the configured credentials, so the fake answers the token request with 401.
  thingpark_.expectCredentials("someone/else", "other");
  registerDevice(55);
  registerDevice(56);
  // One request per device, because the token is still empty when the second one starts.
  EXPECT_EQ(thingpark_.tokenRequests().size(), 2u);
  const auto creations = thingpark_.creationRequests();
  ASSERT_EQ(creations.size(), 2u);
  // The creation is sent even without a token. HTTP does not count trailing whitespace as part of
  // a header value, so the space after "Bearer" is gone on arrival.
  for (const fakes::RecordedRequest& creation : creations) {
    EXPECT_EQ(creation.header("Authorization"), "Bearer");  // "Bearer " without a token
  }
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(networks_.comsolToken, "");
  EXPECT_NE(stdoutText().find("getComsolToken - response: {401 Unauthorized HTTP/1.1 map["),
            std::string::npos);
}

// Device 57 fetches the first token, which is then revoked. Device 58 is refused with 401 and only
// empties the token. Device 59 finds it empty, fetches the second and succeeds, which makes two
// token requests and leaves 58 unconfirmed.
TEST_F(ComsolRegistrationTest, ATokenRefusedAtCreationIsEmptiedAndRenewedForTheNextDevice) {
  registerDevice(57);
  thingpark_.revokeTokens();
  registerDevice(58);
  // Checked before the next device is registered, since that call fills the token again.
  EXPECT_EQ(networks_.comsolToken, "");
  registerDevice(59);
  EXPECT_EQ(networks_.comsolToken, "tp-token-2");
  EXPECT_EQ(thingpark_.tokenRequests().size(), 2u);
  EXPECT_EQ(registrations(), (std::vector<std::int64_t>{57, 59}));
  const nlohmann::json warning =
      log_.find("ThingPark refused the access token. A new one is requested for the next device.");
  ASSERT_FALSE(warning.is_null());
  EXPECT_EQ(warning["module"], "register");
}

TEST_F(ComsolRegistrationTest, AnyStatusBut201IsNotConfirmedAndKeepsTheToken) {
  // 200 is a success status too, but only 201 counts as created. The answers are set per EUID, so
  // they must be in place before the devices are registered.
  thingpark_.setCreationAnswerFor("0004A30B001C0560", Answer{200, R"({"ref":"x"})"});
  thingpark_.setCreationAnswerFor("0004A30B001C0561", Answer{409, R"({"message":"exists"})"});
  registerDevice(60, "0004A30B001C0560");
  registerDevice(61, "0004A30B001C0561");
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(networks_.comsolToken, "tp-token-1");
  // An unexpected status leaves neither an error nor a warning. It appears only in the printed
  // reply trace.
  EXPECT_TRUE(log_.messages("error").empty());
  EXPECT_TRUE(log_.messages("warn").empty());
}

TEST_F(ComsolRegistrationTest, AFailedTokenRequestStillSendsTheCreation) {
  // Only the token address is made unreachable. The creation uses `ComsolURL`, a separate setting,
  // and so still reaches the fake.
  context_.config().ComsolTokenURL = unreachableUrl() + "/token";
  registerDevice(62);
  const std::vector<std::string> errors = log_.messages("error");
  // Exactly one error: the creation itself was answered and adds none.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Could not request a ThingPark access token. [Post \""))
      << errors[0];
  ASSERT_EQ(thingpark_.creationRequests().size(), 1u);
  EXPECT_EQ(thingpark_.creationRequests()[0].header("Authorization"), "Bearer");
  EXPECT_TRUE(registrations().empty());
}

TEST_F(ComsolRegistrationTest, ATokenReplyThatIsNotJsonGivesAnEmptyToken) {
  // The status is 200, so the exchange counts as answered and nothing is logged. Only the decode
  // fails, which leaves the token empty.
  thingpark_.setTokenAnswers({Answer{200, "<html>maintenance</html>"}});
  registerDevice(63);
  EXPECT_EQ(networks_.comsolToken, "");
  EXPECT_TRUE(log_.messages("error").empty());
  // The reply trace prints status and headers but not the body, whatever it holds.
  EXPECT_EQ(stdoutText().find("maintenance"), std::string::npos);
}

TEST_F(ComsolRegistrationTest, AFailedCreationIsAnErrorRecord) {
  // Set the other way round from the failed token request: the token is fetched normally and the
  // creation gets no answer.
  context_.config().ComsolURL = unreachableUrl();
  registerDevice(64);
  const std::vector<std::string> errors = log_.messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("Could not register device [0004A30B001C0577] with ThingPark [Post \""))
      << errors[0];
  EXPECT_TRUE(registrations().empty());
}

TEST_F(ComsolRegistrationTest, EmptyApplicationValuesAreSentEmpty) {
  // The record is built by hand because `registerDevice` offers no way to clear the application
  // values.
  fakes::PlatformDevice d = device(65, 4, "0004A30B001C0565");
  d.appid.clear();
  d.appkey.clear();
  registerComsolDevice(context_.get(), networks_.comsolToken, record(d));
  ASSERT_EQ(thingpark_.creationRequests().size(), 1u);
  // Empty values must still appear as members with empty strings, not be left out of the body.
  EXPECT_NE(
      thingpark_.creationRequests()[0].body.find(R"("applicationEUI":"","applicationKey":"")"),
      std::string::npos);
}

TEST_F(ComsolRegistrationTest, AnEuidTooShortToNameTheDeviceAsksNothing) {
  // With a one-character EUID no name can be made, and registration returns before its first
  // request. The single error record comes from the naming step, as `registerComsolDevice` logs
  // nothing on that path.
  registerDevice(66, "5");
  EXPECT_EQ(thingpark_.peer().requestCount(), 0u);
  EXPECT_EQ(log_.messages("error").size(), 1u);
}

}  // namespace
}  // namespace gateway
