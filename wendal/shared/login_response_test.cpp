/*
 * Checks what LoginResponse lets through as JSON and as printed text: the cookie is neither
 * written nor read, and the token is written but not printed.
 */
#include "wendal/shared/login_response.h"

#include <string>

#include <gtest/gtest.h>

namespace shared {
namespace {

TEST(LoginResponseTest, NeverWritesTheCookieNorAnUnsetKeyActive) {
  LoginResponse response;
  response.UserID = "u1";
  response.SessionCookie = "JSESSIONID=abc; Path=/";
  response.Token = "t";
  response.ExpireAt = 1700003600;
  response.ExpireIn = 3600;
  // Comparing the whole text pins the member order as well as the missing cookie and the omitted
  // false flag.
  EXPECT_EQ(json::encode(response).text,
            R"({"userId":"u1","token":"t","exp":1700003600,"expIn":3600})");
  response.KeyActive = true;
  EXPECT_EQ(json::encode(response).text,
            R"({"userId":"u1","token":"t","exp":1700003600,"expIn":3600,"keyActive":true})");
}

TEST(LoginResponseTest, NeverReadsACookieSentByAClient) {
  // Keys match regardless of case, so the second spelling must be refused too.
  for (const char* json : {R"({"sessionCookie":"forged","userId":"u"})",
                           R"({"SessionCookie":"forged","userId":"u"})"}) {
    LoginResponse response;
    ASSERT_TRUE(json::decode(json, response)) << json;
    EXPECT_EQ(response.SessionCookie, "") << json;
    EXPECT_EQ(response.UserID, "u") << json;
  }
}

TEST(LoginResponseTest, PrintsNoCredential) {
  LoginResponse response;
  response.UserID = "u1";
  response.SessionCookie = "cookie-value";
  response.Token = "token-value";
  const std::string printed = json::printV(response);
  EXPECT_EQ(printed.find("cookie-value"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("token-value"), std::string::npos) << printed;
  // Without this check, printing nothing at all would pass the two above.
  EXPECT_NE(printed.find("u1"), std::string::npos) << printed;
}

}  // namespace
}  // namespace shared
