/*
 * Tests the refresh route behind the bearer-token middleware, and the build route on the server
 * root, over real HTTP. The fixture puts the middleware on the group, registers both controllers
 * and starts the server; tests sign their own request tokens with the shared secret and decode the
 * token that comes back.
 */
#include "wendal/controller/refresh_controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/web/bearer_token.h"
#include "core/web/test_fixture.h"
#include "tests/wendal/test_tokens.h"
#include "wendal/controller/setup.h"

namespace controller {
namespace {

using wendal_test::bearer;
using wendal_test::makeJwt;
using wendal_test::nowSeconds;
using wendal_test::sessionClaims;

// Used by the middleware, the controller and the tests' own tokens; a request signed with other
// bytes would not reach the handler.
constexpr std::string_view kSecret = "refresh-test-secret";

// The refresh route in a protected group and the build route on the root, on a real server.
class RefreshControllerTest : public web::testing::WebServerTest {
 protected:
  // The middleware is put on the group before the routes are registered and the server starts.
  void serveWith(std::chrono::nanoseconds lifetime) {
    common::Config config;
    config.JWT.Secret = std::string(kSecret);
    config.JWT.Duration = lifetime;
    web::Group& api = web_.group("/wendal/api/v1");
    api.use(web::bearerToken(std::string(kSecret)));
    SetupBuildController(web_, api, "1.0.4", "2019-07-18 13:22:00");
    SetupRefreshController(web_, api, config);
    serve();
  }
};

TEST_F(RefreshControllerTest, NewTokenLivesTheConfiguredDurationAndAnswersExpInOneHour) {
  serveWith(std::chrono::minutes(90));
  // The old token has just 10 seconds left, so its expiry cannot be mistaken for the new one.
  const auto old = sessionClaims("K9", nowSeconds() + 10, "u9", "SID=9", "o9");
  const std::int64_t before = nowSeconds();
  const auto answer = send("GET", "/wendal/api/v1/refresh", bearer(makeJwt(old, kSecret)));
  const std::int64_t after = nowSeconds();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto json = nlohmann::json::parse(answer.body);
  EXPECT_EQ(json.size(), 4u);  // userId, token, exp, expIn: never the cookie
  EXPECT_EQ(json["userId"], "u9");
  // A fixed value: it stays 3600 although the token lives 90 minutes.
  EXPECT_EQ(json["expIn"], 3600);
  const std::int64_t exp = json["exp"];
  // 90 minutes are 5400 seconds. The clock readings before and after the request bound the moment
  // of signing.
  EXPECT_GE(exp, before + 5400);
  EXPECT_LE(exp, after + 5400);
  const auto token = wendal_test::decodeJwt(json["token"].get<std::string>(), kSecret);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->signatureValid);
  EXPECT_EQ(token->claims, sessionClaims("K9", exp, "u9", "SID=9", "o9"));
}

TEST_F(RefreshControllerTest, TokenWithoutATextClaimIsAnInternalError) {
  serveWith(std::chrono::hours(1));
  auto claims = sessionClaims("K9", nowSeconds() + 10);
  // The token is still correctly signed and unexpired, so the middleware lets it pass; the null is
  // first refused when the handler reads the claim as a text.
  claims["sessionCookie"] = nullptr;
  const auto answer = send("GET", "/wendal/api/v1/refresh", bearer(makeJwt(claims, kSecret)));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"message\":\"Internal Server Error\"}\n");
}

TEST_F(RefreshControllerTest, BuildLiesOnTheRootOnly) {
  serveWith(std::chrono::hours(1));
  const auto build = send("GET", "/wendal/build");
  EXPECT_EQ(build.status, 200);
  EXPECT_EQ(build.body, "{\"version\":\"1.0.4\",\"build\":\"2019-07-18 13:22:00\"}\n");
  // Without a token the middleware answers 400 for a path in the group even though no such route
  // exists; with a valid token the same path gives 404.
  EXPECT_EQ(send("GET", "/wendal/api/v1/wendal/build").status, 400);
  EXPECT_EQ(send("GET", "/wendal/api/v1/wendal/build",
                 bearer(makeJwt(sessionClaims("K", nowSeconds() + 60), kSecret)))
                .status,
            404);
}

}  // namespace
}  // namespace controller
