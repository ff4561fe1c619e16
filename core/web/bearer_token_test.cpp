/*
 * Sends real requests through a server with a logger on the root and the token check on one group.
 * The main table covers refusals for the header (400) and for the token (401), and shows which
 * paths the check applies to. Further tests look at the claims the handler receives and at the log
 * lines of refused requests. Tokens are made here with the same secret and a fixed clock, so the
 * outcomes do not depend on the day of the run.
 */
#include "core/web/bearer_token.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "core/text/base64.h"
#include "core/web/jwt.h"
#include "core/web/request_logger.h"
#include "core/web/test_fixture.h"

namespace web {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kSecret = "key-service-secret";

std::string token(const nlohmann::json& claims, const std::string& secret = kSecret) {
  return *signHS256(claims, secret);
}

// Signs with the right secret but another algorithm, so a refusal can only come from the
// algorithm, not from a wrong key. The signature covers the two encoded parts and the dot between
// them.
std::string hs512Token(const nlohmann::json& claims) {
  std::string text = text::base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                     text::base64UrlEncode(claims.dump());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha512(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &length);
  return text + "." + text::base64UrlEncode(std::string(reinterpret_cast<char*>(out), length));
}

// Routes and middleware are registered before serve() in the constructor, so they are in place
// when a test sends its first request. The root route stays outside the group and needs no token.
class BearerTokenTest : public testing::WebServerTest {
 protected:
  BearerTokenTest() {
    web_.use(requestLogger());
    web_.get("/wendal/build", [](Context& c) { return c.jsonBlob(200, R"({"build":"x"})"); });
    auto& api = web_.group("/wendal/api/v1");
    api.use(bearerToken(kSecret, [] { return kNow; }));
    api.get("/refresh", [](Context& c) {
      const auto* claims = c.get<nlohmann::json>(std::string(kUserKey));
      // Missing claims give a 500, so a middleware that forgot to store them shows up as a wrong
      // status.
      if (!claims) return c.jsonBlob(500, "null");
      return c.jsonBlob(200, claims->dump());
    });
    serve();
  }

  // An empty authorization leaves the header out altogether instead of sending one without a
  // value.
  testing::RawResponse get(const std::string& target, const std::string& authorization) {
    return send("GET", target,
                authorization.empty() ? "" : "Authorization: " + authorization + "\r\n");
  }
};

// The expiry equals the fixed clock, which is the last second at which the token still counts as
// good.
const nlohmann::json kClaims = {{"userId", "u1"},
                                {"sessionCookie", "c1"},
                                {"orvanToken", "t1"},
                                {"keyId", "key1"},
                                {"exp", kNow}};

TEST_F(BearerTokenTest, ChecksTheTokenInFrontOfTheGroup) {
  const std::string missing = "{\"message\":\"missing or malformed jwt\"}\n";
  const std::string invalid = "{\"message\":\"invalid or expired jwt\"}\n";
  nlohmann::json expired = kClaims;
  // One second before the clock: together with kClaims this fixes the edge, since exp 1700000000
  // passes and 1699999999 is refused.
  expired["exp"] = kNow - 1;
  nlohmann::json noExp = kClaims;
  // A token without an expiry is accepted, as the "no exp" row expects.
  noExp.erase("exp");
  const std::string good = token(kClaims);
  // The closing dot leaves an empty signature, so the token still has its three parts.
  const std::string none = text::base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                           text::base64UrlEncode(kClaims.dump()) + ".";

  struct Case {
    std::string name;
    std::string target;
    std::string authorization;
    int status;
    std::string body;
  };
  // The check runs before the route is looked up: an unknown path below the group answers 400
  // without a token and 404 only with a good one. "Bearer " is seven characters long, one short of
  // holding any token, and the scheme is matched with its exact case.
  const Case cases[] = {
      {"no header", "/wendal/api/v1/refresh", "", 400, missing},
      {"Bearer alone", "/wendal/api/v1/refresh", "Bearer", 400, missing},
      {"Bearer and blank", "/wendal/api/v1/refresh", "Bearer ", 400, missing},
      {"other scheme", "/wendal/api/v1/refresh", "Basic dXNlcjpwdw==", 400, missing},
      {"lower-case scheme", "/wendal/api/v1/refresh", "bearer " + good, 400, missing},
      {"garbage token", "/wendal/api/v1/refresh", "Bearer x", 401, invalid},
      {"other key", "/wendal/api/v1/refresh", "Bearer " + token(kClaims, "other"), 401, invalid},
      {"HS512", "/wendal/api/v1/refresh", "Bearer " + hs512Token(kClaims), 401, invalid},
      {"alg none", "/wendal/api/v1/refresh", "Bearer " + none, 401, invalid},
      {"expired", "/wendal/api/v1/refresh", "Bearer " + token(expired), 401, invalid},
      {"no route, no token", "/wendal/api/v1/nothing", "", 400, missing},
      {"no route, good token", "/wendal/api/v1/nothing", "Bearer " + good, 404,
       "{\"message\":\"Not Found\"}\n"},
      {"group itself", "/wendal/api/v1", "Bearer " + good, 404, "{\"message\":\"Not Found\"}\n"},
      {"build below the group", "/wendal/api/v1/wendal/build", "", 400, missing},
      {"build on the root", "/wendal/build", "", 200, "{\"build\":\"x\"}\n"},
      {"no exp", "/wendal/api/v1/refresh", "Bearer " + token(noExp), 200, noExp.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = get(c.target, c.authorization);
    EXPECT_EQ(response.status, c.status);
    // jsonBlob ends its body with a newline that noExp.dump() lacks, so the claims are compared as
    // parsed JSON, not as text.
    if (c.status == 200 && c.target != "/wendal/build") {
      EXPECT_EQ(nlohmann::json::parse(response.body), nlohmann::json::parse(c.body));
    } else {
      EXPECT_EQ(response.body, c.body);
    }
  }
}

TEST_F(BearerTokenTest, GoodTokenLeavesItsClaimsForTheHandler) {
  const auto response = get("/wendal/api/v1/refresh", "Bearer " + token(kClaims));
  ASSERT_EQ(response.status, 200);
  const auto claims = nlohmann::json::parse(response.body);
  EXPECT_EQ(claims["userId"], "u1");
  EXPECT_EQ(claims["sessionCookie"], "c1");
  EXPECT_EQ(claims["orvanToken"], "t1");
  EXPECT_EQ(claims["keyId"], "key1");
  EXPECT_EQ(claims["exp"].get<double>(), static_cast<double>(kNow));
  // The expiry is signed as an integer but reaches the handler as a floating-point number; code
  // that reads claims must expect that.
  EXPECT_TRUE(claims["exp"].is_number_float());
}

// The logger sits on the root, outside the group's token check, so it also sees requests that
// never reach a handler. The log carries the status and message of the refusal, in the order the
// requests were sent.
TEST_F(BearerTokenTest, RefusalsAreLogged) {
  get("/wendal/api/v1/refresh", "");
  get("/wendal/api/v1/refresh", "Bearer x");
  const auto lines = captured_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["error"], "code=400, message=missing or malformed jwt");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["error"], "code=401, message=invalid or expired jwt");
}

}  // namespace
}  // namespace web
