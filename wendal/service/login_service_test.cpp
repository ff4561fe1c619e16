#include "wendal/service/login_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/md5.h"
#include "core/web/jwt.h"
#include "tests/fakes/fake_platform.h"
#include "wendal/handler/test_support.h"

namespace service {
namespace {

using fakes::FakePlatform;
using fakes::FakeUser;
using fakes::PlatformCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::LogCapture;

// The member order matters: the pool is built from the platform's address and the service keeps a
// reference to the pool, so each must be constructed after, and destroyed before, what it uses.
class LoginServiceTest : public ::testing::Test {
 protected:
  LoginServiceTest() {
    platform.addUser(FakeUser{"alice", "s3cret", "user-1", "tok-1", {"SESSION=abc; Path=/"}});
  }

  LogCapture logs;
  FakePlatform platform;
  // The login pool has no login provider.
  std::shared_ptr<strell::HttpServicePool> pool = testsupport::makePool(platform.url(), false);
  OrvanLoginService service{*pool, false};
};

TEST_F(LoginServiceTest, LogsInAndFetchesTheCookie) {
  // The clock the service stamps with: std::time() may lag it by a tick.
  const std::int64_t before = web::unixSecondsNow();
  const auto [answer, error] = service.Login("alice", "s3cret");
  const std::int64_t after = web::unixSecondsNow();
  ASSERT_EQ(error, nullptr) << ErrorText(error);
  EXPECT_EQ(answer.UserID, "user-1");
  EXPECT_EQ(answer.Token, "tok-1");
  EXPECT_EQ(answer.SessionCookie, "SESSION=abc; Path=/");
  EXPECT_EQ(answer.ExpireAt, 0);
  EXPECT_EQ(answer.ExpireIn, 0);
  EXPECT_FALSE(answer.KeyActive);

  const auto received = platform.received();
  ASSERT_EQ(received.size(), 2u);
  const fakes::RecordedRequest& login = received[0].request;
  EXPECT_EQ(received[0].call, PlatformCall::Login);
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.target, "/orvanservice/login");
  EXPECT_EQ(login.body, "password=s3cret&username=alice");
  EXPECT_THAT(login.headerValues("Content-Type"), ElementsAre("application/x-www-form-urlencoded"));
  EXPECT_THAT(login.headerValues("Content-Length"), ElementsAre("30"));
  EXPECT_THAT(login.headerValues("Accept"), ElementsAre("application/json"));
  EXPECT_FALSE(login.hasHeader("Authorization"));

  const fakes::PlatformRequest& keyholder = received[1];
  EXPECT_EQ(keyholder.call, PlatformCall::Keyholder);
  EXPECT_EQ(keyholder.request.method, "GET");
  EXPECT_EQ(keyholder.request.path, "/orvanservice/keyholder/find/by/id/user-1");
  EXPECT_EQ(keyholder.queryValue("_token"), "tok-1");
  const std::int64_t ts = std::stoll(keyholder.queryValue("_ts").value_or("0"));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_THAT(keyholder.request.target,
              ::testing::StartsWith("/orvanservice/keyholder/find/by/id/user-1?_token=tok-1&_ts="));
  EXPECT_THAT(keyholder.request.headerValues("Content-Type"), ElementsAre("application/json"));
  EXPECT_FALSE(keyholder.request.hasHeader("Authorization"));
  EXPECT_EQ(keyholder.request.body, "");
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// None of these users is registered, so every login is refused; the request is recorded all the
// same, and that is what is compared.
TEST_F(LoginServiceTest, TheFormEscapesItsValuesAndCountsTheEscapedBytes) {
  struct FormCase {
    std::string name;
    std::string username;
    std::string password;
    std::string form;
  };
  // A space becomes "+", so a literal plus has to become %2B to stay distinct. In NonAscii the two
  // bytes of the name turn into six characters, which makes the length 25, not 21.
  const std::vector<FormCase> cases = {
      {"Plain", "bob", "pw", "password=pw&username=bob"},
      {"Reserved", "a b&c", "x y&z=1+2%", "password=x+y%26z%3D1%2B2%25&username=a+b%26c"},
      {"Unreserved", "A-z_0.9~", "-_.~", "password=-_.~&username=A-z_0.9~"},
      {"NonAscii", "\xc3\xa9", "", "password=&username=%C3%A9"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform.clearReceived();
    EXPECT_EQ(ErrorText(service.Login(c.username, c.password).second), "unauthorized access");
    const auto received = platform.received(PlatformCall::Login);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].request.body, c.form);
    EXPECT_THAT(received[0].request.headerValues("Content-Length"),
                ElementsAre(std::to_string(c.form.size())));
    // Decoding the form must give back the original values, with the password still ahead of the
    // username.
    EXPECT_THAT(received[0].formFields(),
                ElementsAre(std::pair<std::string, std::string>{"password", c.password},
                            std::pair<std::string, std::string>{"username", c.username}));
  }
}

TEST_F(LoginServiceTest, HashedPasswordsAreSentAsTheirDigest) {
  OrvanLoginService hashing(*pool, true);
  platform.addUser(FakeUser{"carol", text::md5Hex("pa ss"), "user-3", "tok-3", {}});
  const auto [answer, error] = hashing.Login("carol", "pa ss");
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(answer.UserID, "user-3");
  EXPECT_EQ(answer.SessionCookie, "");  // no Set-Cookie

  platform.clearReceived();
  hashing.Login("carol", "");
  const auto received = platform.received(PlatformCall::Login);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].request.body, "password=d41d8cd98f00b204e9800998ecf8427e&username=carol");
}

// One scripted login answer and its outcome; userId is compared only when ok is true.
struct LoginCase {
  std::string name;
  fakes::Answer answer;
  bool ok;
  std::string userId;
};

TEST_F(LoginServiceTest, OnlyStatus200AndRc200LogIn) {
  const nlohmann::json result{{"userId", "u7"}, {"token", "t7"}};
  // Both the HTTP status and rc must be exactly 200. A missing rc stays at 0, and the text "200"
  // does not count as the number. A result is not required: with the token given as 5 the user id
  // still decodes, and with no result at all the login succeeds with an empty id.
  const std::vector<LoginCase> cases = {
      {"Ok", FakePlatform::reply(200, 200, result), true, "u7"},
      {"Status201", FakePlatform::reply(201, 200, result), false, ""},
      {"Status210", FakePlatform::reply(210, 200, result), false, ""},
      {"Status401", FakePlatform::reply(401, 200, result), false, ""},
      {"Status404", FakePlatform::reply(404, 200, result), false, ""},
      {"Rc201", FakePlatform::reply(200, 201, result), false, ""},
      {"RcMissing", FakePlatform::rawBody(200, R"({"result":{"userId":"u7"}})"), false, ""},
      {"RcText", FakePlatform::rawBody(200, R"({"rc":"200","result":{"userId":"u7"}})"), false, ""},
      {"NotJson", FakePlatform::rawBody(200, "welcome"), false, ""},
      {"NoAnswer", FakePlatform::noAnswer(), false, ""},
      {"ResultWrongKindKeepsWhatDecoded",
       FakePlatform::reply(200, 200, {{"userId", "u8"}, {"token", 5}}), true, "u8"},
      {"ResultMissing", FakePlatform::replyWithoutResult(200, 200), true, ""},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform.clearReceived();
    // Only the next login call gets the scripted answer.
    platform.answerOnce(PlatformCall::Login, c.answer);
    const auto [answer, error] = service.Login("alice", "s3cret");
    if (!c.ok) {
      EXPECT_EQ(ErrorText(error), "unauthorized access");
      EXPECT_EQ(answer.UserID, "");
      EXPECT_EQ(answer.Token, "");
      // A refused login returns before the keyholder request is made.
      EXPECT_EQ(platform.count(PlatformCall::Keyholder), 0u);
      continue;
    }
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(answer.UserID, c.userId);
    // The keyholder call is made with whatever decoded.
    EXPECT_EQ(platform.count(PlatformCall::Keyholder), 1u);
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
}

struct CookieCase {
  std::string name;
  fakes::Answer answer;
  std::string cookie;
};

// Adds one Set-Cookie header per entry, in order, so a case can send several. The null result does
// no harm because Login reads only the status and headers of this answer.
fakes::Answer withCookies(int status, std::vector<std::string> cookies) {
  fakes::Answer answer = FakePlatform::reply(status, 200, nullptr);
  for (std::string& cookie : cookies) answer.headers.emplace_back("Set-Cookie", std::move(cookie));
  return answer;
}

TEST_F(LoginServiceTest, TheCookieComesFromASuccessfulKeyholderAnswer) {
  // The accepted statuses run from 200 to 210 inclusive, so 211 is the first one whose cookie is
  // dropped. Every case still logs in.
  const std::vector<CookieCase> cases = {
      {"Status200", withCookies(200, {"A=1; HttpOnly"}), "A=1; HttpOnly"},
      {"Status210", withCookies(210, {"B=2"}), "B=2"},
      {"Status211", withCookies(211, {"C=3"}), ""},
      {"Status404", withCookies(404, {"D=4"}), ""},
      {"SeveralTakesTheFirst", withCookies(200, {"E=5; Path=/", "F=6"}), "E=5; Path=/"},
      {"NoCookie", withCookies(200, {}), ""},
      {"NoAnswer", FakePlatform::noAnswer(), ""},
  };
  for (const CookieCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform.answerOnce(PlatformCall::Keyholder, c.answer);
    const auto [answer, error] = service.Login("alice", "s3cret");
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(answer.UserID, "user-1");
    EXPECT_EQ(answer.SessionCookie, c.cookie);
  }
}

// The id goes into a path segment and the token into a query value, so each holds characters that
// would break its own place if sent raw.
TEST_F(LoginServiceTest, UserIdAndTokenAreEscapedForTheirPlaces) {
  platform.addUser(FakeUser{"dave", "pw", "u/1?x#y", "t&_ts=1 +", {"G=7"}});
  const auto [answer, error] = service.Login("dave", "pw");
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(answer.SessionCookie, "G=7");
  const auto keyholder = platform.received(PlatformCall::Keyholder);
  ASSERT_EQ(keyholder.size(), 1u);
  EXPECT_THAT(keyholder[0].request.target,
              ::testing::StartsWith(
                  "/orvanservice/keyholder/find/by/id/u%2F1%3Fx%23y?_token=t%26_ts%3D1+%2B&_ts="));
  EXPECT_EQ(keyholder[0].pathValue, "u/1?x#y");
  EXPECT_EQ(keyholder[0].queryValue("_token"), "t&_ts=1 +");
  // An unescaped "&_ts=1" inside the token would show up as a second _ts parameter.
  EXPECT_EQ(keyholder[0].queryNameCount.at("_ts"), 1u);
}

// With a malformed address no usable reply comes back, and Login reports that with the same error
// as a refused password.
TEST(LoginServiceWithoutPlatform, AnUnbuildableRequestIsUnauthorized) {
  LogCapture logs;
  auto pool = testsupport::makePool(std::string(testsupport::kMalformedUrl), false);
  OrvanLoginService service(*pool, false);
  const auto [answer, error] = service.Login("alice", "s3cret");
  EXPECT_EQ(ErrorText(error), "unauthorized access");
  EXPECT_EQ(answer.UserID, "");
  EXPECT_THAT(logs.lines(), IsEmpty());  // the pool's own record is the only trace
}

}  // namespace
}  // namespace service
