// The session routes through the real program against the fake platform: ping, build, logout,
// login with every failure row, and refresh.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <thread>

#include "tests/wendal/wendal_fixture.h"

namespace wendal_test {
namespace {

using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Serves two methods: POST logs in, DELETE logs out.
constexpr std::string_view kLogin = "/wendal/v1/login";
constexpr std::string_view kRefresh = "/wendal/api/v1/refresh";
// The whole text, attributes included, is expected later as the `sessionCookie` claim.
constexpr std::string_view kCookie = "JSESSIONID=c00k1e; Path=/; HttpOnly";

std::string loginBody(std::string_view username, std::string_view password,
                      std::string_view keyId) {
  // Building the body through the JSON library escapes whatever the arguments hold. `version` and
  // `boxNo` are fixed, and turn up again as `swVersion` and `boxNo` when the program creates the
  // key on the platform.
  return nlohmann::json{{"username", username},
                        {"password", password},
                        {"key", {{"id", keyId}, {"version", "2.1"}, {"boxNo", "box-9"}}}}
      .dump();
}

// A validated key of `userId` as the platform holds it.
fakes::FakeKey userKey(std::string keyId, std::string userId) {
  fakes::FakeKey key;
  key.keyId = std::move(keyId);
  key.userId = std::move(userId);
  key.validated = true;
  return key;
}

// Alice with her session cookie, her key "key-1" and Bob's key "key-bob".
void addAliceAndTheKeys(fakes::FakePlatform& platform) {
  // Only alice can log in. "user-2" exists merely as the owner of "key-bob", which is enough to
  // make that key a foreign one for her.
  platform.addUser({"alice", "pw-alice", "user-1", "orvan-token-1", {std::string(kCookie)}});
  platform.putKey(userKey("key-1", "user-1"));
  platform.putKey(userKey("key-bob", "user-2"));
}

class SessionTest : public WendalTest {
 protected:
  // Fills the platform but does not start the program, so that a test can still add users or
  // change `config` before it calls `startWendal`.
  SessionTest() { addAliceAndTheKeys(platform); }

  RawResponse login(std::string_view keyId, std::string_view password = "pw-alice") {
    return wendal.postJson(kLogin, loginBody("alice", password, keyId));
  }

  // The records of stderr with this module and message.
  std::vector<nlohmann::json> records(std::string_view module, std::string_view message) {
    std::vector<nlohmann::json> found;
    for (const auto& record : wendal.errorRecords()) {
      // The empty default lets records without a `module` or `message` be passed over instead of
      // raising an exception.
      if (record.value("module", "") == module && record.value("message", "") == message) {
        found.push_back(record);
      }
    }
    return found;
  }
};

nlohmann::json body(const RawResponse& answer) {
  // Text that is not JSON gives a discarded value here instead of an exception from the parser.
  return nlohmann::json::parse(answer.body, nullptr, false);
}

// The member names of a session answer, in the order sent.
std::vector<std::string> memberNames(const nlohmann::ordered_json& json) {
  std::vector<std::string> names;
  // The order is only the order sent because the parameter is an ordered JSON; a plain one would
  // list the names sorted.
  for (const auto& [name, value] : json.items()) names.push_back(name);
  return names;
}

// Ping, build and logout lie outside the protected group and need nothing from the platform.
TEST_F(SessionTest, PingBuildAndLogoutAnswerFixedValues) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const auto ping = wendal.get("/wendal/v1/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{\"version\":\"1.0.4\",\"buildDate\":\"2019-07-18 13:22:00\"}\n");
  EXPECT_EQ(ping.headers.get("Content-Type"), "application/json; charset=UTF-8");

  const auto build = wendal.get("/wendal/build");
  EXPECT_EQ(build.status, 200);
  EXPECT_EQ(build.body, "{\"version\":\"1.0.4\",\"build\":\"2019-07-18 13:22:00\"}\n");

  const std::string token = sessionToken("key-1");
  // No token, a good one and a broken one must get the same answer, so logout does not check the
  // header.
  for (const std::string& headers : {std::string(), bearer(token), bearer("garbage")}) {
    const auto logout = wendal.request("DELETE", kLogin, headers);
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(logout.body, "true\n");
  }
  // Logout ends nothing: the token still works.
  EXPECT_EQ(wendal.get(kRefresh, bearer(token)).status, 200);
  EXPECT_EQ(platform.received().size(), 0u);
}

TEST_F(SessionTest, LoginOfAnOwnedKeyAnswersASignedToken) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // The test cannot know the exact second in which the token was made, so it reads the clock on
  // both sides of the login. The expiry must lie between the two readings, each plus 3600.
  const std::int64_t before = nowSeconds();
  const auto answer = login("key-1");
  const std::int64_t after = nowSeconds();
  // Stop on a failed login: the body would not hold the members read below.
  ASSERT_EQ(answer.status, 200) << answer.body;

  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(answer.body);
  // No cookie, no keyActive.
  EXPECT_THAT(memberNames(json), ElementsAre("userId", "token", "exp", "expIn"));
  EXPECT_EQ(json["userId"], "user-1");
  EXPECT_EQ(json["expIn"], 3600);
  const std::int64_t exp = json["exp"].get<std::int64_t>();
  EXPECT_GE(exp, before + 3600);
  EXPECT_LE(exp, after + 3600);

  const auto token = decodeJwt(json["token"].get<std::string>());
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->signatureValid);
  EXPECT_EQ(token->header, nlohmann::json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  // An exact comparison, so a claim too many fails as well. `exp` is taken from the answer, which
  // ties the expiry told to the client to the one signed in the token.
  EXPECT_EQ(token->claims, (nlohmann::json{{"userId", "user-1"},
                                           {"sessionCookie", kCookie},
                                           {"orvanToken", "orvan-token-1"},
                                           {"keyId", "key-1"},
                                           {"exp", exp}}));
  // The comparison above does not settle this, since the JSON library takes 5 and 5.0 as equal;
  // only the text shows how the number was written.
  EXPECT_THAT(token->claimsText, HasSubstr("\"exp\":" + std::to_string(exp)));  // an integer
  // The cookie travels inside the token, in encoded form, and must not stand readable in the
  // answer.
  EXPECT_THAT(answer.body, Not(HasSubstr("JSESSIONID")));

  // What went to the platform: the login form, the keyholder call, the key lookup; nothing else.
  EXPECT_THAT(platform.calls(),
              ElementsAre(PlatformCall::Login, PlatformCall::Keyholder, PlatformCall::GetKey));
  // `at` raises an exception when no such call was recorded, where an index would read past the
  // end.
  const auto loginCall = platform.received(PlatformCall::Login).at(0);
  EXPECT_EQ(loginCall.request.body, "password=pw-alice&username=alice");
  EXPECT_EQ(loginCall.request.header("Content-Type"), "application/x-www-form-urlencoded");
  // The login form carries the user's own credentials and no service account; the key lookup
  // further down is the call that sends the service user.
  EXPECT_FALSE(loginCall.request.hasHeader("Authorization"));
  const auto keyholder = platform.received(PlatformCall::Keyholder).at(0);
  EXPECT_EQ(keyholder.pathValue, "user-1");
  // The token that the platform gave out at login is handed back as a query value.
  EXPECT_EQ(keyholder.queryValue("_token"), "orvan-token-1");
  const auto getKey = platform.received(PlatformCall::GetKey).at(0);
  EXPECT_EQ(getKey.pathValue, "key-1");
  EXPECT_EQ(getKey.request.header("Authorization"),
            "Basic c2VydmljZS11c2VyOnNlcnZpY2UtcGFzc3dvcmQ=");  // service-user:service-password

  // The issued token opens the protected group.
  EXPECT_EQ(wendal.get(kRefresh, bearer(json["token"].get<std::string>())).status, 200);
}

// MD5 in lower-case hexadecimal, straight from OpenSSL.
std::string md5Hex(std::string_view text) {
  // Room for the longest digest OpenSSL offers. The call sets `length` to the bytes really
  // written, 16 for MD5, which makes 32 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    constexpr char kDigits[] = "0123456789abcdef";
    // Two digits for each byte, the high half first: 0xa7 gives 10, so 'a', and then '7'.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

TEST_F(SessionTest, PasswordIsEscapedInTheFormOrSentAsItsDigest) {
  // The password holds a blank and the characters that have a meaning in a form, so each of them
  // must be escaped to come back unchanged.
  platform.addUser({"carol", "p w&=+", "user-3", "t-3", {}});
  platform.putKey(userKey("key-3", "user-3"));
  ASSERT_NO_FATAL_FAILURE(startWendal());
  EXPECT_EQ(wendal.postJson(kLogin, loginBody("carol", "p w&=+", "key-3")).status, 200);
  const auto plain = platform.received(PlatformCall::Login).at(0).request;
  // The blank becomes '+', and the real '+' therefore has to become %2B. '&' and '=' would
  // otherwise end the value early.
  EXPECT_EQ(plain.body, "password=p+w%26%3D%2B&username=carol");
  // The length counts the escaped form, 36 bytes here, and not the 30 that the raw password would
  // give.
  EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size()));
  // The settings are fixed at start, so the running program has to end before it can be started
  // again with digests turned on.
  wendal.kill();

  config.hashPassword = true;
  // A second platform that knows carol by the digest of her password. The login can succeed there
  // only if the program sends the digest instead of the plain text.
  fakes::FakePlatform hashing;
  hashing.addUser({"carol", md5Hex("p w&=+"), "user-3", "t-3", {}});
  hashing.putKey(userKey("key-3", "user-3"));
  config.platformUrl = hashing.url();
  ASSERT_NO_FATAL_FAILURE(startWendal());
  EXPECT_EQ(wendal.postJson(kLogin, loginBody("carol", "p w&=+", "key-3")).status, 200);
  // The digest is taken over the raw password and not over its escaped form.
  EXPECT_EQ(hashing.received(PlatformCall::Login).at(0).request.body,
            "password=" + md5Hex("p w&=+") + "&username=carol");
}

TEST_F(SessionTest, LoginFailureRows) {
  // These bodies are compared byte for byte, spelling and member order included; the loop adds the
  // closing newline.
  const std::string keyIdRequired =
      R"({"zarq":"KEY_ID_REQURIED","message":"key details requried during login"})";
  const std::string unauthorized =
      R"({"zarq":"UNAUTHORIZED_ACCESS","message":"unauthorized access, please check credentials"})";
  const std::string notCreated =
      R"({"zarq":"KEY_NOT_CREATED","message":"could not create key on the system"})";
  const std::string notUserKey =
      R"({"zarq":"KEY_NOT_USER_KEY","message":"this key is assigned to another user"})";
  const std::string notAssigned =
      R"({"zarq":"KEY_NOT_ASSIGNED","message":"could not assign key to user"})";
  // Each row gives one login and how far it must get. `calls` lists the platform calls in order,
  // so a row that fails halfway also proves that nothing came after the failure: "creation fails"
  // ends before any assignment. An unreachable platform answers 401 just like a wrong password.
  const struct {
    std::string name;
    // "auto" and the empty text let a login take over a foreign key. "AUTO" refuses, so letter
    // case counts here, unlike in the level and format options. Under "manual" an unknown key is
    // still created on the platform before the login is refused.
    std::string handleKeySwop;
    std::string body;
    // Answers that replace the platform's normal one for a given call; an empty list leaves the
    // platform to behave as usual.
    std::vector<std::pair<PlatformCall, fakes::Answer>> scripted;
    int status;
    std::string answer;  // exact body; empty: a token answer
    std::vector<PlatformCall> calls;
    std::string errorRecord;  // message of the controller-login error record, if any
  } cases[] = {
      {"key without id",
       "auto",
       R"({"username":"alice","password":"pw-alice","key":{}})",
       {},
       400,
       keyIdRequired,
       {},
       "Valid key details required to login"},
      {"no key at all",
       "auto",
       R"({"username":"alice","password":"pw-alice"})",
       {},
       400,
       keyIdRequired,
       {},
       "Valid key details required to login"},
      {"wrong password",
       "auto",
       loginBody("alice", "wrong", "key-1"),
       {},
       401,
       unauthorized,
       {PlatformCall::Login},
       ""},
      {"unknown user",
       "auto",
       loginBody("mallory", "pw-alice", "key-1"),
       {},
       401,
       unauthorized,
       {PlatformCall::Login},
       ""},
      {"platform login down",
       "auto",
       loginBody("alice", "pw-alice", "key-1"),
       {{PlatformCall::Login, fakes::FakePlatform::noAnswer()}},
       401,
       unauthorized,
       {PlatformCall::Login},
       ""},
      {"unknown key is created and assigned",
       "auto",
       loginBody("alice", "pw-alice", "key-new"),
       {},
       200,
       "",
       {PlatformCall::Login, PlatformCall::Keyholder, PlatformCall::GetKey, PlatformCall::CreateKey,
        PlatformCall::AssignKey},
       ""},
      {"creation fails",
       "auto",
       loginBody("alice", "pw-alice", "key-new"),
       {{PlatformCall::CreateKey, fakes::FakePlatform::reply(500, 500, nullptr)}},
       500,
       notCreated,
       {PlatformCall::Login, PlatformCall::Keyholder, PlatformCall::GetKey,
        PlatformCall::CreateKey},
       "Could not create soft key on Orvan. [could not create key]"},
      {"foreign key is moved (auto)",
       "auto",
       loginBody("alice", "pw-alice", "key-bob"),
       {},
       200,
       "",
       {PlatformCall::Login, PlatformCall::Keyholder, PlatformCall::GetKey,
        PlatformCall::AssignKey},
       ""},
      {"foreign key is moved (empty rule)",
       "",
       loginBody("alice", "pw-alice", "key-bob"),
       {},
       200,
       "",
       {PlatformCall::Login, PlatformCall::Keyholder, PlatformCall::GetKey,
        PlatformCall::AssignKey},
       ""},
      {"foreign key refused (AUTO)",
       "AUTO",
       loginBody("alice", "pw-alice", "key-bob"),
       {},
       400,
       notUserKey,
       {PlatformCall::Login, PlatformCall::Keyholder, PlatformCall::GetKey},
       "Key soft key [key-bob] not assigned to user [user-1]"},
      {"new key refused (manual)",
       "manual",
       loginBody("alice", "pw-alice", "key-new"),
       {},
       400,
       notUserKey,
       {PlatformCall::Login, PlatformCall::Keyholder, PlatformCall::GetKey,
        PlatformCall::CreateKey},
       "Key soft key [key-new] not assigned to user [user-1]"},
      {"assignment fails",
       "auto",
       loginBody("alice", "pw-alice", "key-bob"),
       {{PlatformCall::AssignKey, fakes::FakePlatform::reply(500, 500, nullptr)}},
       500,
       notAssigned,
       {PlatformCall::Login, PlatformCall::Keyholder, PlatformCall::GetKey,
        PlatformCall::AssignKey},
       "Could not assign soft key [key-bob] to user [user-1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakePlatform fresh;  // each row on a platform of its own
    addAliceAndTheKeys(fresh);
    // Scripted before the program starts, so the answers are in place when the login comes.
    for (const auto& [call, answer] : c.scripted) fresh.answerOnce(call, answer);
    WendalProcess process;
    // A copy, so that the platform address and rule of one row do not carry over to the next.
    WendalConfig settings = config;
    settings.platformUrl = fresh.url();
    settings.handleKeySwop = c.handleKeySwop;
    ASSERT_TRUE(process.start(settings));

    const auto answer = process.postJson(kLogin, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.answer.empty()) {
      const auto json = body(answer);
      EXPECT_EQ(json.value("userId", ""), "user-1");
      // A token that cannot be decoded is replaced by an empty result, which avoids dereferencing
      // an empty optional.
      EXPECT_TRUE(decodeJwt(json.value("token", "")).value_or(DecodedJwt{}).signatureValid);
    } else {
      EXPECT_EQ(answer.body, c.answer + "\n");
    }
    // Equal only if the calls are the same ones in the same order.
    EXPECT_EQ(fresh.calls(), c.calls);
    bool recorded = false;
    // Looks at every error record of the login controller, so an additional one with another text
    // fails too.
    for (const auto& record : process.errorRecords()) {
      if (record.value("level", "") == "error" &&
          record.value("module", "") == "controller-login") {
        EXPECT_EQ(record.value("message", ""), c.errorRecord);
        recorded = true;
      }
    }
    // Works both ways: a row with a message must have produced its record, and a row without one
    // must have produced none.
    EXPECT_EQ(recorded, !c.errorRecord.empty());
  }
}

TEST_F(SessionTest, CreatedKeyIsSentAsThePlatformKeyAndAssignedToTheUser) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const auto answer = login("key-new");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto create = platform.received(PlatformCall::CreateKey).at(0);
  // The key is created without an owner: `userId` is empty and `validated` is null. The user comes
  // in only with the assign call that follows. "box-9" and "2.1" are the values from the login
  // body.
  EXPECT_EQ(create.json(), (nlohmann::json{{"keyId", "key-new"},
                                           {"userId", ""},
                                           {"boxNo", "box-9"},
                                           {"validated", nullptr},
                                           {"swVersion", "2.1"},
                                           {"commsInterface", "BT"}}));
  const auto assign = platform.received(PlatformCall::AssignKey).at(0);
  EXPECT_EQ(assign.queryValue("keyId"), "key-new");
  EXPECT_EQ(assign.queryValue("userId"), "user-1");
  // Looks at the platform's state after the calls, not just at what was sent.
  EXPECT_EQ(platform.key("key-new")->userId, "user-1");
  // An unknown key is an ordinary case at login, so the failed lookup is recorded at level info
  // and not as an error.
  const auto info =
      records("controller-login", "Error [key not found] in key retrieval for [key-new]");
  // Must hold before the first element is used below.
  ASSERT_EQ(info.size(), 1u) << wendal.standardError();
  EXPECT_EQ(info[0].value("level", ""), "info");
}

TEST_F(SessionTest, HostileKeyIdStaysOneValueOnTheWire) {
  // Holds characters that would change a URL if put in raw: slashes and dots for the path, '?' and
  // '&' for the query, '#' for the fragment.
  const std::string hostile = "../x/y?status=UPDATED&keyId=z#frag";
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const auto answer = login(hostile);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto getKey = platform.received(PlatformCall::GetKey).at(0);
  // The platform gets the id back whole, as a single path value.
  EXPECT_EQ(getKey.pathValue, hostile);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix: the "../" in the id did not climb out of the route.
  EXPECT_EQ(getKey.request.path.rfind("/orvanservice/key/find/by/id/", 0), 0u);
  // The '?' inside the id did not begin a query.
  EXPECT_EQ(getKey.request.query, "");
  const auto assign = platform.received(PlatformCall::AssignKey).at(0);
  EXPECT_EQ(assign.queryValue("keyId"), hostile);
  // Put in raw, the id would bring a second `keyId` and a `status` of its own. One `keyId` and no
  // `status` show that it was escaped.
  EXPECT_EQ(assign.queryNameCount.at("keyId"), 1u);
  EXPECT_EQ(assign.queryNameCount.count("status"), 0u);
  const auto token = decodeJwt(body(answer).value("token", ""));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->claims["keyId"], hostile);
}

TEST_F(SessionTest, LoginBodiesThatDoNotBindGetTheBinderAnswers) {
  // The offsets count bytes up to and including the offending one. In {"username" 1} the brace is
  // byte 1, the quoted name bytes 2 to 11, the blank 12 and the digit 13. In the last row the
  // colon is byte 12 and the 7 is byte 13.
  const struct {
    std::string name;
    std::string contentType;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"empty", "application/json", "", 400, "Request body can't be empty"},
      {"plain text", "text/plain", "hello", 415, "Unsupported Media Type"},
      {"syntax error", "application/json", R"({"username" 1})", 400,
       "Syntax error: offset=13, error=invalid character '1' after object key"},
      {"cut off", "application/json", R"({"username":)", 400, "unexpected EOF"},
      {"number for a text", "application/json", R"({"username":7,"key":{"id":"key-1"}})", 400,
       "Unmarshal type error: expected=string, got=number, field=username, offset=13"},
  };
  // One process serves all the rows, so each also shows that the bad body before it did no lasting
  // harm.
  ASSERT_NO_FATAL_FAILURE(startWendal());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer =
        wendal.request("POST", kLogin, "Content-Type: " + c.contentType + "\r\n", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, nlohmann::json({{"message", c.message}}).dump() + "\n");
  }
  // A body that does not bind is refused before any call to the platform.
  EXPECT_EQ(platform.received().size(), 0u);
}

TEST_F(SessionTest, LoginLifetimeComesFromTheJwtDuration) {
  // 90m is 5400 seconds, or 5,400,000 milliseconds. With 1.9s the two results part: `expIn` is cut
  // to 1, while `exp` is cut only after the full 1900 ms have been added. At 10.5 seconds that
  // gives 12.4 and so 12, not 10 + 1 = 11.
  for (const auto& [duration, expIn, lifetimeMs] :
       {std::tuple{"90m", 5400, 5'400'000}, std::tuple{"1.9s", 1, 1'900}}) {
    SCOPED_TRACE(duration);
    fakes::FakePlatform fresh;
    fresh.addUser({"alice", "pw-alice", "user-1", "orvan-token-1", {}});
    fresh.putKey(userKey("key-1", "user-1"));
    WendalProcess process;
    WendalConfig settings = config;
    settings.platformUrl = fresh.url();
    settings.jwtDuration = duration;
    ASSERT_TRUE(process.start(settings));
    // Taken in milliseconds, because whole seconds would lose the fraction that decides the result
    // for 1.9s.
    const auto beforeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const auto answer = process.postJson(kLogin, loginBody("alice", "pw-alice", "key-1"));
    const auto afterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const auto json = body(answer);
    EXPECT_EQ(json.value("expIn", 0), expIn);
    const std::int64_t exp = json.value("exp", std::int64_t{0});
    // The division comes after the addition, in the same order as the expected rounding; dividing
    // first would give a wrong bound.
    EXPECT_GE(exp, (beforeMs + lifetimeMs) / 1000);
    EXPECT_LE(exp, (afterMs + lifetimeMs) / 1000);
  }
}

TEST_F(SessionTest, RefreshIssuesANewTokenForTheSameSession) {
  // A duration other than one hour, so that the new expiry (5400 seconds ahead) can be told from
  // the fixed `expIn` of 3600.
  config.jwtDuration = "90m";
  ASSERT_NO_FATAL_FAILURE(startWendal());
  // Only 30 seconds ahead, far from the new expiry, so a token handed back unchanged would fail
  // the range check below.
  const std::int64_t oldExp = nowSeconds() + 30;
  // The platform has no "user-7" and no "key-7". Refresh can therefore succeed only from what the
  // token itself says.
  const std::string old = makeJwt(sessionClaims("key-7", oldExp, "user-7", "SID=xyz", "orv-7"));
  const std::int64_t before = nowSeconds();
  const auto answer = wendal.get(kRefresh, bearer(old));
  const std::int64_t after = nowSeconds();
  ASSERT_EQ(answer.status, 200) << answer.body;

  const auto json = nlohmann::ordered_json::parse(answer.body);
  EXPECT_THAT(memberNames(json), ElementsAre("userId", "token", "exp", "expIn"));
  EXPECT_EQ(json["userId"], "user-7");
  EXPECT_EQ(json["expIn"], 3600);  // fixed, whatever the duration
  const std::int64_t exp = json["exp"].get<std::int64_t>();
  EXPECT_GE(exp, before + 5400);
  EXPECT_LE(exp, after + 5400);

  const auto token = decodeJwt(json["token"].get<std::string>());
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->signatureValid);
  // Every claim is carried over as it was; the expiry alone is new.
  EXPECT_EQ(token->claims, sessionClaims("key-7", exp, "user-7", "SID=xyz", "orv-7"));
  // The old token stays good until its own expiry; refresh asks the platform nothing.
  EXPECT_EQ(wendal.get(kRefresh, bearer(old)).status, 200);
  EXPECT_EQ(platform.received().size(), 0u);
}

// These tokens are signed properly and not expired, so they pass the token check. The failure
// arises in the route itself, hence 500 and not 401.
TEST_F(SessionTest, RefreshOfATokenWithoutItsClaimsIsAnInternalError) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  const std::int64_t exp = nowSeconds() + 600;
  for (const char* claim : {"userId", "sessionCookie", "orvanToken", "keyId"}) {
    // Null stands for "remove the claim", and 5 puts a number where a text belongs. With the four
    // names this makes eight tokens, each wrong in one claim only.
    for (const nlohmann::json& replacement : {nlohmann::json(), nlohmann::json(5)}) {
      // Built anew each time, so that the damage of one round does not add to the next.
      nlohmann::json claims = sessionClaims("key-1", exp);
      if (replacement.is_null()) {
        claims.erase(claim);
      } else {
        claims[claim] = replacement;
      }
      SCOPED_TRACE(claims.dump());
      const auto answer = wendal.get(kRefresh, bearer(makeJwt(claims)));
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, "{\"message\":\"Internal Server Error\"}\n");
    }
  }
  // A token without "exp" verifies; refresh does not need the old expiry.
  nlohmann::json noExp = sessionClaims("key-1", exp);
  noExp.erase("exp");
  EXPECT_EQ(wendal.get(kRefresh, bearer(makeJwt(noExp))).status, 200);
  // The internal errors were answers to single requests and did not end the process.
  EXPECT_TRUE(wendal.running());
}

// None of these key ids is on the platform beforehand, so the logins that run side by side each
// have to look up, create and assign a key of their own.
TEST_F(SessionTest, ManyLoginsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startWendal());
  constexpr int kKeys = 12;
  // One element for each thread, made in advance; the threads share the vector without a lock
  // because no two touch the same element.
  std::vector<int> statuses(kKeys, 0);
  std::vector<std::thread> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] =
          wendal.postJson(kLogin, loginBody("alice", "pw-alice", "key-c" + std::to_string(i)))
              .status;
    });
  }
  // Both the statuses and the platform's keys are read only after all threads have ended.
  for (auto& key : keys) key.join();
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 200) << i;
    // Checks that each id arrived on the platform with its owner, which a mix-up between parallel
    // requests would break.
    EXPECT_EQ(platform.key("key-c" + std::to_string(i))->userId, "user-1") << i;
  }
}

TEST_F(SessionTest, CredentialsNeverReachTheLogOrStandardOutput) {
  ASSERT_NO_FATAL_FAILURE(startWendal({"-level", "debug"}));
  // An unknown key takes the longest way through a login, with creation and assignment, and so
  // passes the places where more could be logged.
  const auto answer = login("key-new");
  ASSERT_EQ(answer.status, 200);
  // A failing login as well, since error paths write records of their own. The wrong password is a
  // text that can be searched for.
  login("key-1", "wrong-password-123");
  const std::string token = body(answer).value("token", "");
  // Read after both logins, so that what they wrote is part of the search.
  const std::string everything = wendal.standardOutput() + wendal.standardError();
  // Both passwords, the platform's token, the value within the session cookie, the token just
  // issued and the signing secret.
  for (const std::string& secret :
       {std::string("pw-alice"), std::string("wrong-password-123"), std::string("orvan-token-1"),
        std::string("c00k1e"), token, std::string(kTestSecret)}) {
    EXPECT_THAT(everything, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace wendal_test
